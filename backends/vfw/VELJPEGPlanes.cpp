#include "backends/vfw/VELJPEGPlanes.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>

namespace velplatform {

namespace {

constexpr int kMacroblock = 16;
// Rows of each plane start on cache lines, and the vector loops of libyuv
// and libjpeg read whole vectors.
constexpr int kRowAlignment = 64;

int RoundUp(int value, int step) {
    return (value + step - 1) / step * step;
}

// FFmpeg's default intra matrix (MPEG-1's), in natural order.
constexpr uint16_t kIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34,  //
    16, 16, 22, 24, 27, 29, 34, 37,  //
    19, 22, 26, 27, 29, 34, 34, 38,  //
    22, 22, 26, 27, 29, 34, 37, 40,  //
    22, 26, 27, 29, 32, 35, 40, 48,  //
    26, 27, 29, 32, 35, 40, 48, 58,  //
    26, 27, 29, 34, 38, 46, 56, 69,  //
    27, 29, 35, 38, 46, 56, 69, 83,
};

}  // namespace

std::unique_ptr<JpegPlanes> JpegPlanes::New(int width, int height) {
    if (width <= 0 || height <= 0 || width > 65500 || height > 65500)
        return nullptr;
    std::unique_ptr<JpegPlanes> p(new JpegPlanes());
    p->_width = width;
    p->_height = height;
    const int mbWidth = RoundUp(width, kMacroblock);
    const int mbHeight = RoundUp(height, kMacroblock);
    p->_stride[0] = RoundUp(mbWidth, kRowAlignment);
    p->_stride[1] = p->_stride[2] = RoundUp(mbWidth / 2, kRowAlignment);
    p->_rows[0] = mbHeight;
    p->_rows[1] = p->_rows[2] = mbHeight / 2;
    size_t bytes = 0;
    for (int i = 0; i < 3; ++i)
        bytes += static_cast<size_t>(p->_stride[i]) * static_cast<size_t>(p->_rows[i]);
    // Plain pages: a huge page would hold up to 2 MB more of every frame in
    // flight, and the frames are reused for the whole movie.
    p->_bytes = bytes;
    p->_block = static_cast<uint8_t*>(std::aligned_alloc(kRowAlignment, p->_bytes));
    if (!p->_block)
        return nullptr;
    uint8_t* at = p->_block;
    for (int i = 0; i < 3; ++i) {
        p->_plane[i] = at;
        at += static_cast<size_t>(p->_stride[i]) * static_cast<size_t>(p->_rows[i]);
    }
    return p;
}

JpegPlanes::~JpegPlanes() {
    std::free(_block);
}

bool JpegPlanes::FromRgba(const uint8_t* rgba, int64_t rgbaStride, bool bottomUp) {
    if (!FromRgbaRows(rgba, rgbaStride, bottomUp, 0, _height))
        return false;
    RepeatEdges();
    return true;
}

bool JpegPlanes::FromRgbaRows(const uint8_t* rgba, int64_t rgbaStride, bool bottomUp, int first,
                              int count) {
    if (!rgba || rgbaStride < static_cast<int64_t>(_width) * 4 || rgbaStride > INT32_MAX ||
        first < 0 || (first & 1) != 0 || count <= 0 || count > _height - first)
        return false;
    // libyuv names pixels by their 32-bit value: its "ABGR" is R, G, B, A in
    // memory. A negative height turns the picture over. Rows pair up from
    // the top as they do over the whole picture; an odd last row, in the
    // last band, has chroma of its own, as there.
    const int64_t sourceRow = bottomUp ? _height - 1 - first : first;
    const uint8_t* source = rgba + sourceRow * rgbaStride;
    const int stride = bottomUp ? -static_cast<int>(rgbaStride) : static_cast<int>(rgbaStride);
    const int chroma = first / 2;
    return libyuv::ABGRToJ420(source, stride, _plane[0] + static_cast<size_t>(first) * _stride[0],
                              _stride[0], _plane[1] + static_cast<size_t>(chroma) * _stride[1],
                              _stride[1], _plane[2] + static_cast<size_t>(chroma) * _stride[2],
                              _stride[2], _width, count) == 0;
}

bool JpegPlanes::FromDib(const uint8_t* dib, bool bottomUp) {
    if (!dib)
        return false;
    // libyuv's "RGB24" is B, G, R in memory, as in a DIB.
    const int64_t stride = (static_cast<int64_t>(_width) * 3 + 3) & ~static_cast<int64_t>(3);
    const int height = bottomUp ? -_height : _height;
    if (libyuv::RGB24ToJ420(dib, static_cast<int>(stride), _plane[0], _stride[0], _plane[1],
                            _stride[1], _plane[2], _stride[2], _width, height) != 0)
        return false;
    RepeatEdges();
    return true;
}

void JpegPlanes::RepeatEdges() {
    const int widths[3] = {_width, (_width + 1) / 2, (_width + 1) / 2};
    const int heights[3] = {_height, (_height + 1) / 2, (_height + 1) / 2};
    const int padded[3] = {RoundUp(_width, kMacroblock), RoundUp(_width, kMacroblock) / 2,
                           RoundUp(_width, kMacroblock) / 2};
    for (int i = 0; i < 3; ++i) {
        const int w = widths[i];
        const size_t behind = static_cast<size_t>(padded[i] - w);
        if (behind > 0) {
            for (int y = 0; y < heights[i]; ++y) {
                uint8_t* row = _plane[i] + static_cast<size_t>(y) * _stride[i];
                std::memset(row + w, row[w - 1], behind);
            }
        }
        const uint8_t* last = _plane[i] + static_cast<size_t>(heights[i] - 1) * _stride[i];
        for (int y = heights[i]; y < _rows[i]; ++y)
            std::memcpy(_plane[i] + static_cast<size_t>(y) * _stride[i], last,
                        static_cast<size_t>(padded[i]));
    }
}

void MjpegQuantisers(int qscale, uint16_t table[64]) {
    const int q = std::clamp(qscale, 1, 31);
    for (int i = 0; i < 64; ++i)
        table[i] = static_cast<uint16_t>(std::clamp((kIntraMatrix[i] * q) >> 3, 1, 255));
    table[0] = 8;
}

namespace {

// libjpeg reports a failure by calling error_exit, which must not return:
// it jumps back to the call that was encoding.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void ErrorExit(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::longjmp(e->jump, 1);
}

void NoMessage(j_common_ptr) {}

// The compressed bytes go into a vector that grows as needed.
struct Destination {
    jpeg_destination_mgr base;
    std::vector<uint8_t>* out = nullptr;
};

constexpr size_t kFirstOutput = 64 * 1024;

void InitDestination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    if (d->out->size() < kFirstOutput)
        d->out->resize(kFirstOutput);
    d->base.next_output_byte = d->out->data();
    d->base.free_in_buffer = d->out->size();
}

boolean EmptyOutput(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    const size_t used = d->out->size();
    d->out->resize(used * 2);
    d->base.next_output_byte = d->out->data() + used;
    d->base.free_in_buffer = d->out->size() - used;
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    d->out->resize(d->out->size() - d->base.free_in_buffer);
}

}  // namespace

struct JpegPlanesEncoder::State {
    jpeg_compress_struct cinfo;
    ErrorManager error;
    Destination destination;
    bool made = false;
};

JpegPlanesEncoder::JpegPlanesEncoder(int qscale) : _state(new State()) {
    MjpegQuantisers(qscale, _table);
}

JpegPlanesEncoder::~JpegPlanesEncoder() {
    if (_state->made)
        jpeg_destroy_compress(&_state->cinfo);
}

namespace {

// The part of Encode that libjpeg may leave by its error jump: nothing here
// has a destructor to run.
bool Compress(jpeg_compress_struct* cinfo, ErrorManager* error, const JpegPlanes& planes,
              const uint16_t* table) {
    if (setjmp(error->jump)) {
        jpeg_abort_compress(cinfo);
        return false;
    }
    cinfo->image_width = static_cast<JDIMENSION>(planes.Width());
    cinfo->image_height = static_cast<JDIMENSION>(planes.Height());
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_YCbCr;
    jpeg_set_defaults(cinfo);
    jpeg_set_colorspace(cinfo, JCS_YCbCr);
    cinfo->raw_data_in = TRUE;
    cinfo->optimize_coding = TRUE;
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->comp_info[0].h_samp_factor = 2;
    cinfo->comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
        cinfo->comp_info[c].h_samp_factor = 1;
        cinfo->comp_info[c].v_samp_factor = 1;
    }
    unsigned int basic[64];
    for (int i = 0; i < 64; ++i)
        basic[i] = table[i];
    // At 100 the tables go in as they are.
    jpeg_add_quant_table(cinfo, 0, basic, 100, TRUE);
    jpeg_add_quant_table(cinfo, 1, basic, 100, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    JSAMPROW y[kMacroblock];
    JSAMPROW cb[kMacroblock / 2];
    JSAMPROW cr[kMacroblock / 2];
    JSAMPARRAY rows[3] = {y, cb, cr};
    while (cinfo->next_scanline < cinfo->image_height) {
        const int top = static_cast<int>(cinfo->next_scanline);
        for (int i = 0; i < kMacroblock; ++i)
            y[i] = planes.Plane(0) + static_cast<size_t>(top + i) * planes.Stride(0);
        for (int i = 0; i < kMacroblock / 2; ++i) {
            cb[i] = planes.Plane(1) + static_cast<size_t>(top / 2 + i) * planes.Stride(1);
            cr[i] = planes.Plane(2) + static_cast<size_t>(top / 2 + i) * planes.Stride(2);
        }
        if (jpeg_write_raw_data(cinfo, rows, kMacroblock) == 0) {
            jpeg_abort_compress(cinfo);
            return false;
        }
    }
    jpeg_finish_compress(cinfo);
    return true;
}

}  // namespace

bool JpegPlanesEncoder::Encode(const JpegPlanes& planes, std::vector<uint8_t>* out) {
    State& s = *_state;
    if (!s.made) {
        s.cinfo.err = jpeg_std_error(&s.error.base);
        s.error.base.error_exit = ErrorExit;
        s.error.base.output_message = NoMessage;
        if (setjmp(s.error.jump))
            return false;
        jpeg_create_compress(&s.cinfo);
        s.destination.base.init_destination = InitDestination;
        s.destination.base.empty_output_buffer = EmptyOutput;
        s.destination.base.term_destination = TermDestination;
        s.cinfo.dest = &s.destination.base;
        s.made = true;
    }
    s.destination.out = out;
    return Compress(&s.cinfo, &s.error, planes, _table);
}

}  // namespace velplatform

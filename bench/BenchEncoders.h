// The Motion-JPEG encoders side by side, on one thread from the same J420
// planes at the same quantiser: libjpeg-turbo's through the layer's
// JpegPlanesEncoder, and FFmpeg's mjpeg with whole frames and optimal Huffman
// tables (what the layer used before). Time per frame, bytes, and PSNR of the
// decoded planes against the planes encoded; and the PSNR of a movie against
// its RGBA source frames.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "BenchThreads.h"
#include "backends/vfw/VELJPEGPlanes.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace velmbench {

// Turns RGBA frames into J420 planes once, then times two encoders over those same planes and
// scores what each produced. CompareMjpegEncoders drives the work: BestMs times each encoder, and
// PlanesPsnr decodes the resulting JPEGs and sums PlaneError into one Psnr value. Both encoders
// write into the same JPEG list, so the size and PSNR of the first are taken before the second
// runs. MoviePsnr stands apart: it has the ffmpeg program unpack a whole movie to a scratch file
// and compares RGB instead of planes. A negative time or PSNR means there is no figure.
struct EncoderFigures {
    double ms = -1;       // per frame
    long long bytes = 0;  // of every frame
    double psnr = 0;      // dB, of Y, Cb and Cr together
};

// Squared error sum of one plane of w x h against a decoded frame's plane.
inline double PlaneError(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w,
                         int h) {
    double sum = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double d = static_cast<double>(a[y * aStride + x]) - b[y * bStride + x];
            sum += d * d;
        }
    }
    return sum;
}

inline double Psnr(double squared, double samples) {
    // Identical pictures would divide by zero, so they get a fixed 99 dB.
    if (squared <= 0)
        return 99.0;
    // A mean squared error of 65.025 gives 10 * log10(65025 / 65.025) = 30 dB.
    return 10.0 * std::log10(255.0 * 255.0 * samples / squared);
}

// Decodes each JPEG with FFmpeg and compares its planes with the source ones.
inline double PlanesPsnr(const std::vector<std::vector<uint8_t>>& jpegs,
                         const std::vector<std::unique_ptr<velplatform::JpegPlanes>>& planes) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c || avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return -1;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    double squared = 0, samples = 0;
    for (size_t n = 0; n < jpegs.size(); ++n) {
        // The packet is allocated by FFmpeg and filled by copy because its decoders may read past
        // the end of the data, and av_new_packet adds the padding for that, which a plain vector
        // lacks.
        av_new_packet(pkt, static_cast<int>(jpegs[n].size()));
        std::memcpy(pkt->data, jpegs[n].data(), jpegs[n].size());
        // One packet in must give one picture out at once. At the first failure the loop stops,
        // and the result covers the frames compared so far.
        if (avcodec_send_packet(c, pkt) < 0 || avcodec_receive_frame(c, frame) < 0)
            break;
        av_packet_unref(pkt);
        const velplatform::JpegPlanes& p = *planes[n];
        for (int i = 0; i < 3; ++i) {
            // Chroma is halved in both directions, rounding up, so a width of 641 has 321 chroma
            // samples. A 640x480 frame adds 307200 + 2 * 76800 = 460800 samples.
            const int w = i == 0 ? p.Width() : (p.Width() + 1) / 2;
            const int h = i == 0 ? p.Height() : (p.Height() + 1) / 2;
            squared +=
                PlaneError(p.Plane(i), p.Stride(i), frame->data[i], frame->linesize[i], w, h);
            samples += static_cast<double>(w) * h;
        }
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return Psnr(squared, samples);
}

// Both encoders over the frames (RGBA, bottom row first) at qscale 3.
inline void CompareMjpegEncoders(const std::vector<unsigned char>& frames, int width, int height,
                                 int count, int runs, EncoderFigures* ours,
                                 EncoderFigures* ffmpeg) {
    constexpr int kQScale = 3;
    const size_t frameBytes = static_cast<size_t>(width) * height * 4;
    std::vector<std::unique_ptr<velplatform::JpegPlanes>> planes;
    for (int n = 0; n < count; ++n) {
        // Conversion happens before any timing, so neither encoder is charged for it. A failure
        // here returns with both results untouched.
        planes.push_back(velplatform::JpegPlanes::New(width, height));
        if (!planes.back() ||
            !planes.back()->FromRgba(frames.data() + n * frameBytes, width * 4, true))
            return;
    }
    std::vector<std::vector<uint8_t>> jpegs(static_cast<size_t>(count));
    velplatform::JpegPlanesEncoder encoder(kQScale);
    // A failed job gives -1 / count, for example -0.025 for 40 frames, so test the time for being
    // negative and not for being -1.
    ours->ms = BestMs(
                   runs,
                   [&] {
                       for (int n = 0; n < count; ++n) {
                           if (!encoder.Encode(*planes[n], &jpegs[n]))
                               return false;
                       }
                       return true;
                   },
                   nullptr) /
               count;
    ours->bytes = 0;
    for (const auto& j : jpegs)
        ours->bytes += static_cast<long long>(j.size());
    ours->psnr = PlanesPsnr(jpegs, planes);

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    // From here on a failed set-up leaves the ffmpeg result untouched, while ours is already
    // filled in.
    if (!c)
        return;
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    c->color_range = AVCOL_RANGE_JPEG;
    c->time_base = AVRational{1, 25};
    c->thread_count = 1;
    // Fixed quantiser mode takes the quality in lambda units: 3 * 118 = 354. These fields must be
    // set before avcodec_open2.
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = kQScale * FF_QP2LAMBDA;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return;
    }
    std::vector<AVFrame*> pictures;
    for (int n = 0; n < count; ++n) {
        AVFrame* f = av_frame_alloc();
        f->format = AV_PIX_FMT_YUVJ420P;
        f->width = width;
        f->height = height;
        // The buffer is sized from the format, width and height set just above. Its rows may be
        // padded for alignment, hence the copy row by row with separate strides.
        av_frame_get_buffer(f, 64);
        for (int i = 0; i < 3; ++i) {
            const int w = i == 0 ? width : (width + 1) / 2;
            const int h = i == 0 ? height : (height + 1) / 2;
            for (int y = 0; y < h; ++y)
                std::memcpy(f->data[i] + y * f->linesize[i],
                            planes[n]->Plane(i) + y * planes[n]->Stride(i), static_cast<size_t>(w));
        }
        // In fixed quantiser mode the encoder reads the quantiser from each frame, so setting it
        // on the context alone is not enough.
        f->quality = c->global_quality;
        pictures.push_back(f);
    }
    AVPacket* pkt = av_packet_alloc();
    // Counts on across runs, because one open encoder serves them all and expects rising
    // timestamps: with 40 frames the second run starts at 40.
    int64_t pts = 0;
    ffmpeg->ms = BestMs(
                     runs,
                     [&] {
                         for (int n = 0; n < count; ++n) {
                             pictures[n]->pts = pts++;
                             if (avcodec_send_frame(c, pictures[n]) < 0 ||
                                 avcodec_receive_packet(c, pkt) < 0)
                                 return false;
                             // Replaces our encoder's JPEG for this frame. The copy is part of the
                             // measured time.
                             jpegs[n].assign(pkt->data, pkt->data + pkt->size);
                             av_packet_unref(pkt);
                         }
                         return true;
                     },
                     nullptr) /
                 count;
    ffmpeg->bytes = 0;
    for (const auto& j : jpegs)
        ffmpeg->bytes += static_cast<long long>(j.size());
    ffmpeg->psnr = PlanesPsnr(jpegs, planes);
    for (AVFrame*& f : pictures)
        av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
}

// The PSNR (RGB, dB) of a movie decoded by ffmpeg against its source frames
// (RGBA, bottom row first); -1 when ffmpeg cannot decode it.
inline double MoviePsnr(const std::string& movie, const std::string& scratch,
                        const std::vector<unsigned char>& frames, int width, int height,
                        int count) {
    if (RunMs({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", movie, "-f", "rawvideo", "-pix_fmt",
               "rgb24", scratch}) < 0)
        return -1;
    FILE* f = std::fopen(scratch.c_str(), "rb");
    if (!f)
        return -1;
    // rgb24 rawvideo has no row padding, so a 640x480 frame is exactly 921600 bytes.
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    double squared = 0, samples = 0;
    for (int n = 0; n < count; ++n) {
        // A movie with fewer frames than the source is scored on the whole frames it has.
        if (std::fread(rgb.data(), 1, rgb.size(), f) != rgb.size())
            break;
        const unsigned char* src = frames.data() + static_cast<size_t>(n) * width * height * 4;
        for (int y = 0; y < height; ++y) {
            // ffmpeg writes the top row first, so decoded row 0 of 480 is held against source row
            // 479. Alpha is left out of the comparison.
            const unsigned char* s = src + static_cast<size_t>(height - 1 - y) * width * 4;
            const unsigned char* d = rgb.data() + static_cast<size_t>(y) * width * 3;
            for (int x = 0; x < width; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const double e = static_cast<double>(s[x * 4 + c]) - d[x * 3 + c];
                    squared += e * e;
                }
            }
        }
        samples += 3.0 * width * height;
    }
    std::fclose(f);
    std::remove(scratch.c_str());
    // Without this test a file holding no whole frame would have zero error and score 99 dB.
    return samples > 0 ? Psnr(squared, samples) : -1;
}

}  // namespace velmbench

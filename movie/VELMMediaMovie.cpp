/*
 * Sets up the movie and stream records and reads or writes the engine handles kept in a stream
 * record. The four handle accessors go through StreamSlot, which yields the address of the wanted
 * field, so getter and setter agree on the field meant.
 */
#include "movie/VELMMediaMovie.h"

VELMMediaMovieStream::~VELMMediaMovieStream() = default;

VELMMediaMovieStreamAudio::VELMMediaMovieStreamAudio() {
    // The flags are base members, which a member initializer list here cannot name.
    _audioFlag = 1;
    _imageFlag = 0;
}

VELMMediaMovieStreamAudio::~VELMMediaMovieStreamAudio() = default;

VELMMediaMovieStreamImage::VELMMediaMovieStreamImage() {
    _audioFlag = 0;
    _imageFlag = 1;
}

VELMMediaMovieStreamImage::~VELMMediaMovieStreamImage() = default;

VELMMediaMovie::~VELMMediaMovie() {
    _movieID = nullptr;
    _stream = nullptr;
}

namespace {

// The stream handles of either record kind. Records are always created
// writable; the movie keeps them through a const pointer only because it does
// not own them.
void** StreamSlot(const VELMMediaMovieStream* stream, bool compressed) {
    auto* writable = const_cast<VELMMediaMovieStream*>(stream);
    // The record's real class decides, not its flags: each class declares its own handle fields,
    // out of the base's reach.
    if (auto* image = dynamic_cast<VELMMediaMovieStreamImage*>(writable))
        return compressed ? &image->_compressedStreamID : &image->_streamID;
    if (auto* audio = dynamic_cast<VELMMediaMovieStreamAudio*>(writable))
        return compressed ? &audio->_compressedStreamID : &audio->_streamID;
    // A null stream also ends here, since dynamic_cast of null gives null.
    return nullptr;
}

}  // namespace

void* VELMMediaMovie::GetStreamID(const VELMMediaMovieStream* stream) const {
    void** slot = StreamSlot(stream ? stream : _stream, false);
    return slot ? *slot : nullptr;
}

void VELMMediaMovie::SetStreamID(void* streamID, const VELMMediaMovieStream* stream) {
    if (void** slot = StreamSlot(stream ? stream : _stream, false))
        *slot = streamID;
}

void* VELMMediaMovie::GetCompressedStreamID(const VELMMediaMovieStream* stream) const {
    void** slot = StreamSlot(stream ? stream : _stream, true);
    return slot ? *slot : nullptr;
}

void VELMMediaMovie::SetCompressedStreamID(void* streamID, const VELMMediaMovieStream* stream) {
    // Writes into the stream record itself, so a copied movie record sharing that stream sees the
    // change.
    if (void** slot = StreamSlot(stream ? stream : _stream, true))
        *slot = streamID;
}

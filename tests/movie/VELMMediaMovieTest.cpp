/*
 * Checks the records that describe a movie's streams, and the movie object that ties a movie
 * handle to one of them. The records are first built, copied and assigned alone; then handles are
 * set through a movie and read back both from the record's fields and through the getters.
 * Addresses of local ints serve as handles and are compared but not read through.
 */
#include "movie/VELMMediaMovie.h"

#include <gtest/gtest.h>

#include <memory>

TEST(VELMMediaMovieStream, DefaultRecords) {
    VELMMediaMovieStream plain;
    EXPECT_EQ(plain._audioFlag, 0);
    EXPECT_EQ(plain._imageFlag, 0);

    // The flags tell the kinds apart: audio/image is 0/0 for a plain record, 1/0 here and 0/1 for
    // an image record.
    VELMMediaMovieStreamAudio audio;
    EXPECT_EQ(audio._audioFlag, 1);
    EXPECT_EQ(audio._imageFlag, 0);
    EXPECT_EQ(audio._streamID, nullptr);
    EXPECT_EQ(audio._compressedStreamID, nullptr);

    VELMMediaMovieStreamImage image;
    EXPECT_EQ(image._audioFlag, 0);
    EXPECT_EQ(image._imageFlag, 1);
    EXPECT_EQ(image._streamID, nullptr);
    EXPECT_EQ(image._compressedStreamID, nullptr);
    EXPECT_EQ(image._imageHeight, 0);
    EXPECT_EQ(image._imageWidth, 0);
    EXPECT_EQ(image._nbFrames, 0);
    EXPECT_EQ(image._imageRate, 0.0);
    EXPECT_EQ(image._videoCodec, 0);
}

TEST(VELMMediaMovieStream, CopyCopiesEveryMemberAndDeletesThroughBase) {
    int a = 0, b = 0;
    VELMMediaMovieStreamImage image;
    image._streamID = &a;
    image._compressedStreamID = &b;
    image._imageHeight = 288;
    image._imageWidth = 352;
    image._nbFrames = 50;
    image._imageRate = 25.0;
    image._videoCodec = 0x20424944;

    // Held by the base type, so destroying the copy is defined only while the base destructor is
    // virtual. The downcast below is valid because the object really is an image record.
    std::unique_ptr<VELMMediaMovieStream> copy(new VELMMediaMovieStreamImage(image));
    const auto& c = static_cast<const VELMMediaMovieStreamImage&>(*copy);
    EXPECT_EQ(c._imageFlag, 1);
    EXPECT_EQ(c._streamID, &a);
    EXPECT_EQ(c._compressedStreamID, &b);
    EXPECT_EQ(c._imageHeight, 288);
    EXPECT_EQ(c._imageWidth, 352);
    EXPECT_EQ(c._nbFrames, 50);
    EXPECT_EQ(c._imageRate, 25.0);
    EXPECT_EQ(c._videoCodec, 0x20424944);

    VELMMediaMovieStreamAudio audio;
    audio._streamID = &b;
    VELMMediaMovieStreamAudio assigned;
    assigned = audio;
    EXPECT_EQ(assigned._streamID, &b);
    EXPECT_EQ(assigned._audioFlag, 1);
}

TEST(VELMMediaMovie, HandleOperationsServeEitherStreamKind) {
    int h1 = 0, h2 = 0, h3 = 0;
    VELMMediaMovieStreamImage image;
    VELMMediaMovieStreamAudio audio;
    // The movie keeps the pointer, not a copy, so handles set through it show up in image. The
    // records live on the stack, so the movie must not delete them.
    VELMMediaMovie movie(&h1, &image);
    EXPECT_EQ(movie.GetMovieID(), &h1);
    EXPECT_EQ(movie.GetStream(), &image);

    // A null stream argument means the movie's own stream.
    movie.SetStreamID(&h2, nullptr);
    movie.SetCompressedStreamID(&h3, nullptr);
    EXPECT_EQ(image._streamID, &h2);
    EXPECT_EQ(image._compressedStreamID, &h3);
    EXPECT_EQ(movie.GetStreamID(), &h2);
    EXPECT_EQ(movie.GetCompressedStreamID(), &h3);

    // A given record is acted on instead.
    movie.SetStreamID(&h3, &audio);
    movie.SetCompressedStreamID(&h2, &audio);
    EXPECT_EQ(audio._streamID, &h3);
    EXPECT_EQ(audio._compressedStreamID, &h2);
    EXPECT_EQ(movie.GetStreamID(&audio), &h3);
    // Still &h2 from the earlier call: naming audio left the movie's own stream untouched.
    EXPECT_EQ(image._streamID, &h2);

    // A plain stream record has no handles.
    VELMMediaMovieStream plain;
    movie.SetStreamID(&h1, &plain);
    EXPECT_EQ(movie.GetStreamID(&plain), nullptr);

    // Without any stream the getters give null and the setters do nothing.
    VELMMediaMovie empty;
    EXPECT_EQ(empty.GetMovieID(), nullptr);
    EXPECT_EQ(empty.GetStream(), nullptr);
    empty.SetStreamID(&h1);
    empty.SetCompressedStreamID(&h1);
    EXPECT_EQ(empty.GetStreamID(), nullptr);
    EXPECT_EQ(empty.GetCompressedStreamID(), nullptr);

    VELMMediaMovie assigned;
    // Assignment is shallow: both movies now point to the same image record.
    assigned = movie;
    EXPECT_EQ(assigned.GetMovieID(), &h1);
    EXPECT_EQ(assigned.GetStream(), &image);
}

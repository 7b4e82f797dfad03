/*
 * Loads a whole file into memory and passes its bytes to the callback that SetPlayer last
 * installed. The callback runs on the thread that called Play, after the file is closed. An empty
 * file counts as read: the player gets an empty vector.
 */
#include "host/VELMMediaAudioStream.h"

#include <cstdio>
#include <mutex>

namespace {
// The player and its context go together; readers on any thread take both
// under the lock.
std::mutex g_playerLock;
VELMMediaAudioStream::Player g_player = nullptr;
void* g_context = nullptr;
}  // namespace

long VELMMediaAudioStream::Play(const VELString& wavFile) {
    std::FILE* file = std::fopen(wavFile.CastToCharPtr(), "rb");
    if (!file)
        return -1;
    std::vector<uint8_t> bytes;
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    if (size < 0 || size > kMaxFileBytes || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return -1;
    }
    bytes.resize(static_cast<size_t>(size));
    size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    if (got != bytes.size())
        return -1;
    VELMMediaAudioStream::Player player;
    void* context;
    {
        // Held only for the copy, so a player may itself call SetPlayer; one replaced meanwhile
        // can still run once with its old context.
        std::lock_guard<std::mutex> guard(g_playerLock);
        player = g_player;
        context = g_context;
    }
    if (player)
        player(wavFile.CastToCharPtr(), bytes, context);
    return 0;
}

void VELMMediaAudioStream::SetPlayer(Player player, void* context) {
    std::lock_guard<std::mutex> guard(g_playerLock);
    g_player = player;
    g_context = context;
}

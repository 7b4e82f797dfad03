/*
 * Reports on standard error how many frames are done and how fast. On a terminal, Update redraws
 * one line in place and Finish draws it a last time and ends it; elsewhere Update does nothing and
 * Finish prints a single summary. Rates are averages since construction, not current speeds.
 */
#include "Progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velmtool {

namespace {

// Minutes are not split into hours: 3725 seconds gives "62:05". Negative times show as "0:00".
std::string Duration(double seconds) {
    const long whole = std::lround(std::max(0.0, seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

Progress::Progress(const std::string& verb, int total)
    : _verb(verb),
      _total(total),
      _terminal(::isatty(STDERR_FILENO) == 1),
      _start(std::chrono::steady_clock::now()),
      _lastDraw(_start) {}

void Progress::Update(int done) {
    if (!_terminal)
        return;
    const auto now = std::chrono::steady_clock::now();
    // A redraw ten times a second is enough to read, and cheap.
    if (_drawn && now - _lastDraw < std::chrono::milliseconds(100) &&
        !(_total > 0 && done >= _total))
        return;
    _lastDraw = now;
    _drawn = true;
    const double seconds = std::chrono::duration<double>(now - _start).count();
    const double fps = seconds > 0.0 ? done / seconds : 0.0;
    std::string line = "\r" + _verb + " ";
    char text[96];
    if (_total > 0) {
        constexpr int kBarWidth = 30;
        // 45 of 120 frames fill 30 * 45 / 120 = 11 places. The min keeps the dots' count from
        // going negative when more frames arrive than were announced.
        const int filled =
            static_cast<int>(static_cast<long long>(kBarWidth) * std::min(done, _total) / _total);
        line += "[" + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] ";
        const double left = fps > 0.0 ? (_total - done) / fps : 0.0;
        std::snprintf(text, sizeof text, "%d/%d frames  %.1f fps  %s left", done, _total, fps,
                      Duration(left).c_str());
    } else {
        std::snprintf(text, sizeof text, "%d frames  %.1f fps", done, fps);
    }
    line += text;
    // Clear what a longer earlier line left.
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void Progress::Finish(int done) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    const double fps = seconds > 0.0 ? done / seconds : 0.0;
    if (_terminal) {
        // Makes Update skip its 100 ms limit, so the final count is sure to be drawn.
        _drawn = false;
        Update(done);
        std::fputc('\n', stderr);
    } else {
        std::fprintf(stderr, "%s %d frames in %.2f s (%.1f fps)\n", _verb.c_str(), done, seconds,
                     fps);
    }
    std::fflush(stderr);
}

void Progress::Abandon() {
    // Ends a half-drawn line so that whatever is printed next starts on its own.
    if (_terminal && _drawn) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    _drawn = false;
}

}  // namespace velmtool

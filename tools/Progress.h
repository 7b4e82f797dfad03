// The progress display of the commands that read or write frame after frame.
#pragma once

#include <chrono>
#include <string>

namespace velmtool {

// Frames done, frames per second and time left, redrawn in place on standard
// error when it is a terminal; otherwise one plain line when done.
class Progress {
  public:
    // total 0: unknown.
    Progress(const std::string& verb, int total);
    void Update(int done);
    // Ends the display with the final count.
    void Finish(int done);
    // Ends the display before a failure, whose message is then the only
    // line a failed run adds: only a bar drawn on a terminal is ended.
    void Abandon();

  private:
    std::string _verb;
    int _total;
    bool _terminal;
    std::chrono::steady_clock::time_point _start;
    std::chrono::steady_clock::time_point _lastDraw;
    bool _drawn = false;
};

}  // namespace velmtool

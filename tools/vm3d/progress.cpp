/*
 * Redraws one bar in place on standard error, and only when the whole percentage changes, so
 * update can be called for every frame. The destructor calls finish, which clears the bar even
 * when an exception leaves the scope.
 */
#include "vm3d/progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace vm3d {

// A total below 1 becomes 1, which keeps the division in update defined.
Progress::Progress(const char* label, int total)
    : label_(label), total_(total > 0 ? total : 1), enabled_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { finish(); }

void Progress::update(int done) {
    if (!enabled_ || finished_) return;
    // 100LL makes the product 64-bit, so a large frame count cannot overflow int.
    const int percent = static_cast<int>(100LL * done / total_);
    if (percent == shownPercent_) return;
    shownPercent_ = percent;
    constexpr int kWidth = 30;
    const int filled = kWidth * percent / 100;
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r%s [%s] %3d%% %d/%d", label_, bar, percent, done, total_);
    std::fflush(stderr);
}

void Progress::finish() {
    if (!enabled_ || finished_) return;
    finished_ = true;
    if (shownPercent_ >= 0) std::fputs("\r\033[K", stderr);  // clear the bar for the summary
}

}  // namespace vm3d

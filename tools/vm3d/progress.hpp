// A one-line progress bar on standard error, drawn only on a terminal.
#ifndef VM3D_TOOL_PROGRESS_HPP
#define VM3D_TOOL_PROGRESS_HPP

namespace vm3d {

class Progress {
public:
    Progress(const char* label, int total);
    ~Progress();
    void update(int done);
    void finish();

private:
    const char* label_;
    int total_;
    int shownPercent_ = -1;
    bool enabled_;
    bool finished_ = false;
};

}  // namespace vm3d

#endif

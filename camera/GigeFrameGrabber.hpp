// Frame grabber of a GigE Vision camera ("gige.fgd") with the ten functions
// that the grabber offers by name for features, windows and saving.
#ifndef VM3DCAM_GIGEFRAMEGRABBER_HPP
#define VM3DCAM_GIGEFRAMEGRABBER_HPP

#include <string>

#include "FrameGrabber.hpp"

class GigeFrameGrabber : public tev3d::FrameGrabber {
public:
    // Loads "gige.fgd" and looks the ten functions up in a fixed order; the
    // first failing lookup ends construction and releases the grabber.
    explicit GigeFrameGrabber(const std::string& parameters);
    ~GigeFrameGrabber() override;

    // Each passes the driver data first and its arguments unchanged, and
    // returns the function's result; only the error record decides success.
    int getCameraPropertyS(const char* name, char* buffer, int size) const;
    int getCameraPropertyI(const char* name, int* value) const;
    int getCameraPropertyF(const char* name, float* value) const;
    int setCameraPropertyS(const char* name, const char* value);
    int setCameraPropertyI(const char* name, int value);
    int setCameraPropertyF(const char* name, float value);
    int showDeviceWindow();
    int showCommunicationWindow();
    int showStreamWindow();
    int saveConfigFile(const char* file);

    using GetS = int (*)(void*, const char*, char*, int, tev3d_error*);
    using GetI = int (*)(void*, const char*, int*, tev3d_error*);
    using GetF = int (*)(void*, const char*, float*, tev3d_error*);
    using SetS = int (*)(void*, const char*, const char*, tev3d_error*);
    using SetI = int (*)(void*, const char*, int, tev3d_error*);
    using SetF = int (*)(void*, const char*, float, tev3d_error*);
    using Show = int (*)(void*, tev3d_error*);
    using Save = int (*)(void*, const char*, tev3d_error*);

private:
    GetS _getS = nullptr;
    GetI _getI = nullptr;
    GetF _getF = nullptr;
    SetS _setS = nullptr;
    SetI _setI = nullptr;
    SetF _setF = nullptr;
    Show _showDevice = nullptr;
    Show _showCommunication = nullptr;
    Show _showStream = nullptr;
    Save _saveConfig = nullptr;
    void* _driverData = nullptr;
};

#endif

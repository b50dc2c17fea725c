# The "gige.fgd" driver, compiled into libacquire: the simulated camera and
# GigE Vision cameras through Aravis, linked dynamically.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ARAVIS REQUIRED IMPORTED_TARGET aravis-0.8)
set(ACQUIRE_GIGE_SOURCES
    gige/GigeDriver.cpp
    gige/ConfigFile.cpp
    gige/GevCamera.cpp
    gige/FeatureInfo.cpp
    gige/ControlChannel.cpp
    gige/Description.cpp
    gige/StreamBuffers.cpp
    gige/SimCamera.cpp
    gige/SimScene.cpp
    gige/SimOptics.cpp)
# The simulator's test support, in the test build of libacquire only.
set(ACQUIRE_GIGE_TESTING_SOURCES gige/SimTesting.cpp)
set(ACQUIRE_GIGE_LIBS PkgConfig::ARAVIS)

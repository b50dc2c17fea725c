# The simulated GigE camera behind "gige.fgd", compiled into libacquire.
set(ACQUIRE_GIGE_SOURCES
    gige/GigeDriver.cpp
    gige/SimCamera.cpp
    gige/SimScene.cpp
    gige/SimTesting.cpp)

// Kelmora: the desktop client of the photogrammetry data-cloud platform.
#include "app/Startup.h"

int main(int argc, char** argv) { return desk::desktopMain(argc, argv); }

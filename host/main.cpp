// The program's entry: everything lives in app_main.
#include <SDL.h>

#include "host/app.h"

int main(int argc, char** argv) { return app_main(argc, argv); }

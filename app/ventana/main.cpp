// brena-tolva, the desktop program.
#include "app/ventana/app.h"

int main(int argc, char** argv) { return app::ventana::principal(argc, argv); }

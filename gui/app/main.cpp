// corvanta: the desktop program.
#include "gui/app/app.hpp"

int main(int argc, char** argv) { return corvanta::app::run(argc, argv); }

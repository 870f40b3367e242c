// The desktop program (quorvia-desktop/desktop_main.hpp).
#include "quorvia-desktop/desktop_main.hpp"

int main(int argc, char** argv) { return qvr::desktop_program::desktop_main(argc, argv); }

/*
 * Hands the arguments to zempraMain, whose return value becomes the exit status.
 */
#include "linha_de_comando.h"

int main(int argc, char** argv) { return zempraMain(argc, argv); }

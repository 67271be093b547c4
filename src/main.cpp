#include "zempra.h"

int main(int argc, char** argv) { return zempraMain(argc, argv); }

// main.cpp - entry of kelvo and kelvo2.
#include "tool/tool.h"

int main(int argc, char **argv) { return RunDriver(argc, argv); }

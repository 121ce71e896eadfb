/*
 * Hands the arguments to kivo::app::Main, whose result becomes the exit status.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return kivo::app::Main(argc, argv); }

/*
 * Prepares the process before anything else runs, then returns the program's result as exit
 * status.
 */
#include "collection/collection.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    pelkon::prepareProcess();
    return pelkon::runPelkon(argc, argv);
}

/*
 * Runs the program between its setup and its ending, where finishStandardOutput has the last say
 * on the exit status.
 */
#include "collection/collection.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/standard_output.h"

int main(int argc, char** argv) {
    pelkon::prepareProcess();
    int status = pelkon::runPelkon(argc, argv);
    pelkon::consoleFlush();
    return pelkon::finishStandardOutput("pelkon", status);
}

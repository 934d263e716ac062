/*
 * Sets up last words and interrupt handling before runProgram, whose result is the exit status.
 */
#include "app/driver.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    pelkon::prepareProcess();
    pelkon::setLastWords("\nError XX03 : Memory allocation error -WORK MEMORY\n", 1);
    pelkon::installInterruptHandlers();
    return pelkon::runProgram(argc, argv);
}

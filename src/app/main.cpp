#include "app/driver.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    pelkon::prepareProcess();
    pelkon::installInterruptHandlers();
    return pelkon::runProgram(argc, argv);
}

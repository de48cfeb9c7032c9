#include "run_control/program.h"

int main(int argc, char **argv)
{
    run_program(argc, argv);
    return 0;
}

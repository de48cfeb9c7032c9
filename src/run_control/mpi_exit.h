// How the processes of an MPI run end together. Every process but the
// first keeps its standard error aside, in a file in memory emptied at each
// status check, and its standard output silenced; its console is kept for
// an unbalanced memory count, which each process tells itself.
// A process that fails ends through its exit hook, which meets the others
// at their next status check: there all learn the code of the first
// failing process, the first process tells that one's message (the last
// line it said), and every process ends with that code. So between
// anything that may fail and the next check a process makes no other
// collective call. Waiting at a check, a process sleeps between polls.
// Owns the kept-aside standard error and the settled exit code.
#pragma once

// MPI_Init, the ranks, the streams of the processes and the exit hook;
// right after init_program.
void start_mpi(int *argc, char ***argv);
// Called by every process at the same points of the run; ends the process,
// as the failing one ends, when any has failed since the last check.
void check_mpi_status();

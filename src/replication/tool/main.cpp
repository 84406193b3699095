// quorvel-replica: makes, exchanges and inspects replicas from the command line.
//
// Each command maps onto one call of replication/Replica.h. Results go to standard output;
// a failure prints one line to standard error and exits non-zero.
#include "replication/tool/Commands.h"

int main(int argc, char** argv) { return quorvel::replica_tool::RunCommandLine(argc, argv); }

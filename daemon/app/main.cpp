#include "daemon/app/daemon_main.h"

int main(int argc, char** argv) {
    return ostrel::daemonMain(argc, argv);
}

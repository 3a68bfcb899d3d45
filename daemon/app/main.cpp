#include "daemon/app/daemon_main.h"
#include "daemon/platform/base/version.h"

int main(int argc, char** argv) {
    if (ostrel::asksForVersion(argc, argv)) {
        ostrel::printVersion("ostrel-daemon");
        return 0;
    }
    return ostrel::daemonMain(argc, argv);
}

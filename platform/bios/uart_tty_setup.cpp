// Line settings of the board controller's serial line.
#include <termios.h>

#include <cstring>

#include "zorv.h"

extern "C" int UartTtySetup(int fd) {
    if (fd < 0) return -1;
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) memset(&tio, 0, sizeof(tio));
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    // A line that is not a terminal keeps what it has; the command is still
    // written to it.
    tcsetattr(fd, TCSANOW, &tio);
    return 0;
}

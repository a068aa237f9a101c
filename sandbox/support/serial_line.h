// The board controller's serial line "/dev/ttyS1" as a pseudo-terminal, for
// tests that look at the bytes a program sends and the line settings it
// leaves.
//
// The pseudo-terminal's slave is bound over "/dev/ttyS1". The flash
// simulator binds its own serial file there when it starts, so a SerialLine
// must be made after StartFlash to be the one programs open. The test keeps
// the master and a slave descriptor of its own, so the settings stay as the
// last program left them after it closes the line.
#pragma once

#include <termios.h>

#include <string>

namespace appliance {

class SerialLine {
public:
    SerialLine();   // aborts the test program when it cannot
    ~SerialLine();  // unbinds "/dev/ttyS1"
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // The bytes written to the line since the last call. A marker written
    // behind them through the test's own descriptor shows where they end, so
    // nothing depends on timing.
    std::string Written();

    termios Settings() const;
    void SetSettings(const termios &settings);

private:
    int master_ = -1;
    int slave_ = -1;
};

}  // namespace appliance

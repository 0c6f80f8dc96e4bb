#pragma once

#include <string>
#include <thread>

namespace demo {

// Where the demo's lines go. The library writes its lines to standard error and through
// the host's log callback; both go to a log file, so that the terminal keeps what a person
// needs (the address, what the page asks for, errors). With `verbose` the library's lines
// are shown on the terminal too, in the order they were written.
class DemoLog {
public:
    DemoLog() = default;
    ~DemoLog() { Close(); }
    DemoLog(const DemoLog&) = delete;
    DemoLog& operator=(const DemoLog&) = delete;

    // Sends standard error to the file (created or emptied); false with `error` set when it
    // cannot be written.
    bool Open(const std::string& path, bool verbose, std::string& error);
    // Standard error goes to the file alone again; the terminal copy has ended.
    void Close();

private:
    void Copy(int from);

    int file = -1;
    int pipeRead = -1;
    std::thread copier;  // verbose: from the pipe to the file and the terminal
};

// A line of the demo's own, "[demo] " and the text: on the terminal and in the log.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line of the demo's own that only the log keeps (the terminal too when verbose): input
// events and figures, which would push the address out of sight.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line of the library, received through its log callback.
void LibraryLine(const char* text);
// "qvr-demo: " and the text, on the terminal's standard error and in the log.
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace demo

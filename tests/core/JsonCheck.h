#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Parses a reply with Python's json module, which is strict where it matters here: bytes
// that are not UTF-8, a raw control character inside a string, a lone backslash or a cut
// text are an error. True when the text parses; `value` then receives the string at `path`
// ("key", or "0.title" into a list), as the bytes it stands for.
inline bool ParsesAsJson(const std::string& text, const std::string& path = "", std::string* value = nullptr) {
    char file[] = "/tmp/qvr-json-XXXXXX";
    const int fd = mkstemp(file);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const std::string script =
        "import json,sys\n"
        "v=json.loads(open(sys.argv[1],'rb').read().decode('utf-8'))\n"
        "for k in [p for p in sys.argv[2].split('.') if p]: v=v[int(k)] if isinstance(v,list) else v[k]\n"
        "sys.stdout.buffer.write(v.encode('utf-8','surrogatepass') if isinstance(v,str) else b'')\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + file + " '" + path + "' 2>/dev/null";
    std::string out;
    bool parsed = false;
    if (FILE* pipe = written ? popen(command.c_str(), "r") : nullptr) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
        parsed = pclose(pipe) == 0;
    }
    unlink(file);
    if (parsed && value != nullptr) *value = out;
    return parsed;
}

/*
 * Draws impulse and magnitude responses as one PNG by writing data files and a script into a
 * scratch directory and running gnuplot there. WriteResponsePlot leads: FrameFor derives the
 * common axes from all responses, WritePlotData and the panel functions both follow that frame,
 * RunGnuplot waits for the child, and CopyInto passes a checked picture to the caller's output.
 * The data files and the script must agree on file names and on the envelope choice, because the
 * number of columns in the data depends on it. Failures are thrown as ToolError, and the scratch
 * directory goes away on every path out.
 */
#include "Plot.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "StopSignals.h"
#include "TextFormat.h"
#include "ToolError.h"

namespace qvhost {
namespace {

// Picked by k % 4 in both panels, so a response has the same colour in each and the fifth curve
// reuses the first colour. A change in the number of colours has to be made at those places too.
const char* const kColors[] = {"#1f5fa8", "#d9480f", "#2b8a3e", "#862e9c"};
// Above this many samples in the impulse panel a response is drawn as its envelope, in this
// many columns.
constexpr double kEnvelopeAbove = 3000.0;
// Above the limit of 3000 samples every column holds at least two, so each has a real range to
// draw.
constexpr int kEnvelopeColumns = 1200;

// A private scratch directory for the script, the data and the picture; removed with all its
// files when done.
class ScratchDir {
public:
    // An empty TMPDIR is treated like an unset one. If the directory cannot be made the
    // constructor throws, and the destructor then does not run.
    ScratchDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvhost-plot.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer with a
        // terminating zero.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            throw ToolError(
                std::string("cannot create a scratch directory for the plot: ") + strerror(errno),
                kExitFailure);
        }
        path_ = name.data();
    }
    // Removes one level of plain files, including those gnuplot made. Errors are ignored, as a
    // destructor has nobody to report them to; a directory that is not empty by then stays behind.
    ~ScratchDir() {
        if (DIR* dir = opendir(path_.c_str())) {
            while (dirent* entry = readdir(dir)) {
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
                unlink((path_ + "/" + entry->d_name).c_str());
            }
            closedir(dir);
        }
        rmdir(path_.c_str());
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Looks through PATH the way execvp does, with a default list when it is unset. An empty entry
// means the current directory: "/usr/bin::/bin" tries /usr/bin, then ".", then /bin.
bool OnPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t colon = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) return false;
        start = colon + 1;
    }
}

// Runs gnuplot on `script` inside `dir`; no shell is involved, so no path is ever interpreted.
void RunGnuplot(const ScratchDir& dir, const std::string& script) {
    const std::string log = dir.File("gnuplot.log");
    const pid_t pid = fork();
    if (pid < 0) throw ToolError(std::string("cannot start gnuplot: ") + strerror(errno), 1);
    if (pid == 0) {
        // Opened before the chdir below, because a relative TMPDIR makes this path relative too.
        // Without a log gnuplot still runs, only with its messages going where the parent's do.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        // The script names its data and picture without a directory, so gnuplot has to start
        // inside it. _exit, unlike exit, does not flush the stdio buffers copied from the parent,
        // whose text would otherwise appear twice.
        if (chdir(dir.Path().c_str()) != 0) _exit(126);
        char* const argv[] = {const_cast<char*>("gnuplot"), const_cast<char*>(script.c_str()),
                              nullptr};
        execvp("gnuplot", argv);
        // Reached only when execvp fails; the parent reads 127 as gnuplot not being runnable.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait without the child having ended. If it was a stop request,
    // the child is terminated and reaped before the exception, so gnuplot is gone when ScratchDir
    // removes the files. After any other signal the wait resumes.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw ToolError("lost the gnuplot process", kExitFailure);
        if (StopRequested()) {
            kill(pid, SIGTERM);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ThrowIfStopped();
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        throw ToolError("cannot run gnuplot (install gnuplot-nox)", kExitFailure);
    }
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line)) {
        // Keeps the last line that says something: blank lines and lines holding only a caret,
        // which gnuplot prints to mark a position, are skipped.
        if (line.find_first_not_of(" \t^") != std::string::npos) last = line;
    }
    throw ToolError("gnuplot failed" + (last.empty() ? std::string() : ": " + last), kExitFailure);
}

// A PNG ends with its IEND chunk; a picture cut short (a full scratch folder) does not.
bool IsWholePng(const std::string& path) {
    static const unsigned char kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    static const unsigned char kStart[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    unsigned char start[8], end[12];
    // The minimum of 20 bytes is the 8 of the start plus the 12 of the end, so the offset st_size
    // - 12 is never negative. The order matters: each buffer is compared only after its read has
    // filled it.
    const bool whole = fstat(fd, &st) == 0 && st.st_size >= 20 &&
                       pread(fd, start, sizeof start, 0) == sizeof start &&
                       pread(fd, end, sizeof end, st.st_size - 12) == sizeof end &&
                       memcmp(start, kStart, sizeof start) == 0 &&
                       memcmp(end, kEnd, sizeof end) == 0;
    close(fd);
    return whole;
}

void CopyInto(const std::string& from, TempOutput& output) {
    // Checked before the first Write, so a truncated picture puts nothing into the output.
    if (!IsWholePng(from)) {
        throw ToolError("gnuplot wrote no whole picture (is the scratch folder full?)",
                        kExitFailure);
    }
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw ToolError("gnuplot wrote no picture", kExitFailure);
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            close(in);
            throw ToolError(std::string("cannot read gnuplot's picture: ") + strerror(errno),
                            kExitFailure);
        }
        // The descriptor is a plain int that no object closes, so it is closed here before the
        // error travels on.
        try {
            output.Write(std::string(buffer, static_cast<size_t>(got)));
        } catch (const ToolError&) {
            close(in);
            throw;
        }
    }
    close(in);
}

// Throws when a scratch file could not be written in full.
void FinishScratchFile(FILE* file, const std::string& what) {
    // fclose can change errno, so the cause of an earlier failure is saved first. The result of
    // fclose counts as well, since it writes out whatever is still buffered.
    const bool failed = ferror(file) != 0;
    const int saved = errno;
    if (fclose(file) != 0 || failed) {
        throw ToolError(
            "cannot write the " + what + " for gnuplot: " + strerror(failed ? saved : errno),
            kExitFailure);
    }
}

}  // namespace

// Only searches PATH and starts nothing; a gnuplot that is found but cannot be executed is
// reported by RunGnuplot.
void RequirePlotter() {
    if (!OnPath("gnuplot")) {
        throw ToolError("plotting needs gnuplot, which is not on PATH (install gnuplot-nox)",
                        kExitFailure);
    }
}

// Returns the text with its quotes, ready to be placed in a script: it's becomes 'it''s'.
std::string GnuplotString(const std::string& text) {
    // Single quotes: gnuplot substitutes no backquoted command, macro or escape inside them,
    // and a quote stands for itself when doubled.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "''";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            // A line break inside the quotes would end the gnuplot command in mid-string, so
            // control characters become spaces.
            quoted += ' ';
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

namespace {

// What the two panels show, taken from all the responses together.
struct PlotFrame {
    double shown_ms = 5.0;     ///< end of the time axis
    double recorded_ms = 0.0;  ///< the longest response recorded
    bool cut = false;          ///< some response was cut before it decayed
    bool envelope = false;     ///< the impulses drawn as their envelope
    double y_min = 0.0, y_max = 0.0;
    // The 10 Hz is an upper bound for the left edge, since FrameFor only lowers it. The axis is
    // logarithmic, so the value has to stay above 0.
    double lowest_hz = 10.0, nyquist = 24000.0;
    bool merged = false;  ///< some curve stands for several breakpoint times
};

PlotFrame FrameFor(const std::vector<Response>& responses) {
    PlotFrame frame;
    // The time axis ends where 99 % of the last response's energy has arrived (at least
    // 5 ms), so that the taps fill the panel instead of a long quiet tail.
    double top_db = -200.0;
    // First pass: the time to show and the highest magnitude. The start value of -200 dB also
    // serves as the sign that no curve rose above it.
    for (const Response& r : responses) {
        double total = 0.0;
        for (float v : r.impulse) total += static_cast<double>(v) * v;
        double sum = 0.0;
        size_t last = 0;
        // The test on total skips a silent response, which has no 99 % point; `last` then stays 0.
        for (size_t i = 0; i < r.impulse.size() && total > 0.0; ++i) {
            sum += static_cast<double>(r.impulse[i]) * r.impulse[i];
            last = i;
            if (sum >= 0.99 * total) break;
        }
        // Adds 15 % and one sample of room after that point. With last = 4800 at 48000 Hz the axis
        // reaches 1000 * 5521 / 48000, about 115 ms.
        frame.shown_ms =
            std::max(frame.shown_ms, 1000.0 * (static_cast<double>(last) * 1.15 + 1.0) / r.rate);
        for (double db : r.magnitude_db) top_db = std::max(top_db, db);
    }
    double longest_ms = 0.0;
    for (const Response& r : responses) {
        longest_ms = std::max(longest_ms, 1000.0 * static_cast<double>(r.impulse.size()) / r.rate);
    }
    // The axis does not run past the longest recording, so the 5 ms minimum gives way for a 2 ms
    // response. The floor of 1 ms keeps the range from being empty.
    frame.shown_ms = std::min(frame.shown_ms, std::max(longest_ms, 1.0));
    // Rounds up to a multiple of 10 with at least 3 dB of headroom: a peak of 1.2 dB gives
    // ceil(0.42) * 10 = 10, and the axis runs from -60 to 10.
    frame.y_max = top_db > -200.0 ? std::ceil((top_db + 3.0) / 10.0) * 10.0 : 0.0;
    frame.y_min = frame.y_max - 70.0;

    // More samples than the panel has columns would paint a solid block: draw such a response
    // as its envelope (the smallest and largest value in each column) instead.
    for (const Response& r : responses) {
        // At 48000 Hz the limit is passed above 62.5 ms. One response over it switches all of
        // them, as the panel uses a single drawing style.
        frame.envelope = frame.envelope || frame.shown_ms * r.rate / 1000.0 > kEnvelopeAbove;
        frame.recorded_ms =
            std::max(frame.recorded_ms, 1000.0 * static_cast<double>(r.impulse.size()) / r.rate);
        frame.cut = frame.cut || !r.decayed;
        if (!r.frequencies.empty())
            frame.lowest_hz = std::min(frame.lowest_hz, r.frequencies.front());
        // A label containing a comma and a space is taken as a list of several times, so labels of
        // single curves must not contain that pair.
        frame.merged = frame.merged || r.label.find(", ") != std::string::npos;
    }
    // The panel has one frequency axis, taken from the first response, which suits responses of a
    // common rate.
    if (!responses.empty()) frame.nyquist = responses.front().rate / 2.0;
    return frame;
}

// The impulse panel's data of one response: its samples, or its envelope per column.
void WriteImpulseData(FILE* ir, const Response& r, const PlotFrame& frame) {
    // The added 1 counts the sample at time 0: 5 ms at 48000 Hz is 241 samples, or fewer if the
    // response is shorter.
    const size_t shown = std::min(
        r.impulse.size(), static_cast<size_t>(std::floor(frame.shown_ms * r.rate / 1000.0)) + 1);
    if (!frame.envelope) {
        for (size_t i = 0; i < shown; ++i) {
            fprintf(ir, "%.6f %.9g\n", 1000.0 * static_cast<double>(i) / r.rate,
                    static_cast<double>(r.impulse[i]));
        }
        return;
    }
    for (int c = 0; c < kEnvelopeColumns; ++c) {
        // Multiplying before dividing spreads the remainder over the columns, and each column
        // starts where the previous one ended. With 3001 samples the first columns cover 0 to 1,
        // then 2 to 4.
        const size_t from = shown * static_cast<size_t>(c) / kEnvelopeColumns;
        const size_t to = shown * static_cast<size_t>(c + 1) / kEnvelopeColumns;
        // A response with fewer samples than columns leaves some columns empty, and an empty range
        // has no smallest or largest value to read.
        if (from >= to) continue;
        const auto range = std::minmax_element(r.impulse.begin() + from, r.impulse.begin() + to);
        // Three values per row, time, minimum and maximum, against two in the plain form;
        // ImpulsePanel selects its columns to match.
        fprintf(ir, "%.6f %.9g %.9g\n", 1000.0 * static_cast<double>(from) / r.rate,
                static_cast<double>(*range.first), static_cast<double>(*range.second));
    }
}

// irK.dat and magK.dat for every response K.
void WritePlotData(const ScratchDir& dir, const std::vector<Response>& responses,
                   const PlotFrame& frame) {
    // The index in the file names is the same k that the panel functions use, so all of them must
    // walk the responses in the same order.
    for (size_t k = 0; k < responses.size(); ++k) {
        const Response& r = responses[k];
        FILE* ir = fopen(dir.File("ir" + std::to_string(k) + ".dat").c_str(), "w");
        FILE* mag = fopen(dir.File("mag" + std::to_string(k) + ".dat").c_str(), "w");
        // Either file may have opened without the other, so each is closed on its own before
        // throwing.
        if (ir == nullptr || mag == nullptr) {
            if (ir) fclose(ir);
            if (mag) fclose(mag);
            throw ToolError("cannot write the plot data", kExitFailure);
        }
        WriteImpulseData(ir, r, frame);
        for (size_t i = 0; i < r.frequencies.size(); ++i) {
            // The floor of -300 dB turns the minus infinity of a zero magnitude into a number
            // gnuplot can read.
            fprintf(mag, "%.6f %.4f\n", r.frequencies[i], std::max(r.magnitude_db[i], -300.0));
        }
        // Flushing brings out a full disk while both files are still open, so that both can be
        // closed before the error is thrown. FinishScratchFile knows only the one it is given.
        fflush(ir);
        fflush(mag);
        if (ferror(ir) != 0 || ferror(mag) != 0) {
            const int saved = errno;
            fclose(ir);
            fclose(mag);
            throw ToolError(
                std::string("cannot write the plot data for gnuplot: ") + strerror(saved),
                kExitFailure);
        }
        FinishScratchFile(ir, "plot data");
        FinishScratchFile(mag, "plot data");
    }
}

// The curve's legend entry: its label when there are several curves.
std::string CurveTitle(const std::vector<Response>& responses, size_t k) {
    return responses.size() > 1 ? "title " + GnuplotString(responses[k].label)
                                : std::string("notitle");
}

std::string ScriptHeader(const std::string& title, const std::string& subtitle,
                         const std::vector<Response>& responses, const PlotFrame& frame) {
    std::string script;
    // With noenhanced, characters such as _ and ^ in names are drawn as they are instead of as
    // subscripts and superscripts.
    script += "set terminal pngcairo size 1200,900 noenhanced font \"Sans,10\"\n";
    script += "set output \"plot.png\"\n";
    // Lines joined by gnuplot's string concatenation around a line break.
    std::string heading = GnuplotString(title) + ".\"\\n\"." + GnuplotString(subtitle);
    if (frame.merged) {
        heading += ".\"\\n\"." +
                   GnuplotString("(breakpoint times whose values are the same share one curve)");
    }
    // Opens a layout of two rows, filled by the next two plot commands in order; WriteResponsePlot
    // closes it at the end of the script.
    script += "set multiplot layout 2,1 title " + heading + "\n";
    // Several curves: the legend goes beside the panels, never over the curves.
    script += responses.size() > 1 ? "set grid\nset key outside right top\nset border lw 1\n"
                                   : "set grid\nset key top right\nset border lw 1\n";
    return script;
}

std::string ImpulsePanel(const std::vector<Response>& responses, const PlotFrame& frame) {
    std::string script =
        Printf("set title \"Impulse response: the first %.4g ms of %.4g ms recorded (%s)%s\"\n",
               frame.shown_ms, frame.recorded_ms,
               frame.cut ? "cut at the longest length" : "until 100 dB down",
               frame.envelope ? ", drawn as its envelope" : "");
    script += "set xlabel \"time (ms)\"\nset ylabel \"amplitude\"\n";
    script += Printf("set xrange [0:%.6g]\n", frame.shown_ms);
    // All curves go into one plot command, separated by commas, because a second command would
    // move on to the next panel.
    script += "plot ";
    for (size_t k = 0; k < responses.size(); ++k) {
        if (k) script += ", ";
        // The envelope form fills the area between columns 2 and 3; the other draws a vertical
        // line per sample from column 2.
        script +=
            "\"ir" + std::to_string(k) + ".dat\" " +
            std::string(frame.envelope ? "using 1:2:3 with filledcurves fs transparent solid 0.35"
                                       : "using 1:2 with impulses lw 1.2") +
            " lc rgb \"" + kColors[k % 4] + "\" ";
        script += CurveTitle(responses, k);
        if (frame.envelope) {
            // The edges as lines, so that a thin envelope stays visible.
            for (const char* edge : {"1:2", "1:3"}) {
                // The edges carry no title, so a response still has a single legend entry.
                script += ", \"ir" + std::to_string(k) + ".dat\" using " + edge +
                          " with lines lw 1 lc rgb \"" + kColors[k % 4] + "\" notitle";
            }
        }
    }
    return script + "\n";
}

std::string MagnitudePanel(const std::vector<Response>& responses, const PlotFrame& frame) {
    std::string script = "set title \"Magnitude response\"\n";
    // Settings last from one panel to the next, so the logarithmic scale is set only here, after
    // the impulse panel has been drawn with its linear time axis.
    script += "set logscale x 10\nset format x \"%g\"\n";
    script += "set xlabel \"frequency (Hz)\"\nset ylabel \"magnitude (dB)\"\n";
    script += Printf("set xrange [%.6g:%.6g]\nset yrange [%.6g:%.6g]\n", frame.lowest_hz,
                     frame.nyquist, frame.y_min, frame.y_max);
    script += "plot ";
    for (size_t k = 0; k < responses.size(); ++k) {
        if (k) script += ", ";
        script += "\"mag" + std::to_string(k) + ".dat\" using 1:2 with lines lw 1.5 lc rgb \"" +
                  std::string(kColors[k % 4]) + "\" ";
        script += CurveTitle(responses, k);
    }
    // The plot command is left without its line break, which the caller supplies in front of
    // "unset multiplot".
    return script;
}

}  // namespace

void WriteResponsePlot(TempOutput& output, const std::string& title, const std::string& subtitle,
                       const std::vector<Response>& responses) {
    // Declared first so that it is destroyed last, on a normal return as well as on an exception
    // from any later step.
    ScratchDir dir;
    const PlotFrame frame = FrameFor(responses);
    WritePlotData(dir, responses, frame);
    // The panels follow the header in this order because the layout fills from the top.
    const std::string script = ScriptHeader(title, subtitle, responses, frame) +
                               ImpulsePanel(responses, frame) + MagnitudePanel(responses, frame) +
                               "\nunset multiplot\n";
    {
        FILE* out = fopen(dir.File("plot.gp").c_str(), "we");
        if (out == nullptr) {
            throw ToolError(std::string("cannot write the plot script: ") + strerror(errno),
                            kExitFailure);
        }
        fputs(script.c_str(), out);
        fflush(out);
        // Closes the script, and so completes it on disk, before gnuplot is started to read it.
        FinishScratchFile(out, "plot script");
    }
    RunGnuplot(dir, "plot.gp");
    CopyInto(dir.File("plot.png"), output);
}

}  // namespace qvhost

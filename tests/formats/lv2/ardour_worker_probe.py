# gdb's side of ardour_render.sh's worker check: a line for every call of the plug-in's entry
# points that show which route a rebuild takes, with the thread it ran on. The breakpoints stay
# pending until Ardour loads the bundle's library; none of them stops the program.
import gdb

gdb.execute("set breakpoint pending on")
gdb.execute("set pagination off")


class Probe(gdb.Breakpoint):
    def __init__(self, tag, location):
        super().__init__(location)
        self.tag = tag

    def stop(self):
        thread = gdb.selected_thread()
        print("QVPROBE %s lwp=%d name=%s" % (self.tag, thread.ptid[1], thread.name), flush=True)
        return False


# work: the host's worker ran a rebuild; post: run() scheduled one; helper: the library's own
# thread took the instance (a host without a worker).
Probe("work", "qvlv2::(anonymous namespace)::Work")
Probe("post", "qvlv2::(anonymous namespace)::HostWorker::Post")
Probe("helper", "qvcore::HelperThread::Attach")
# The deactivate/activate cycles that reach the plug-in.
Probe("activate", "qvlv2::(anonymous namespace)::Activate")
Probe("deactivate", "qvlv2::(anonymous namespace)::Deactivate")

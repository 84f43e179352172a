/* step_watch: a preload library that runs a command after every change a process makes to the
 * file system, so that a test sees each state a script passes through as another program would
 * (a host scanning its plug-in folders while an installer copies). Loaded into the script and
 * every program it starts through LD_PRELOAD, it wraps the C library's calls that change a
 * folder (rename, unlink, mkdir, rmdir, link, symlink, chmod) and the close of a regular file
 * opened for writing (when a copied file is complete); after each it runs
 *   /bin/sh -c "$QV_STEP_WATCH"
 * without LD_PRELOAD, and waits for it. Whatever tool the script uses (cp, mv, rm, install, a
 * shell redirection), its steps are seen; a change made inside the C library, below these
 * calls, shows at the next call that is wrapped.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static int watching;

/* Runs the watch command once, with the environment less LD_PRELOAD, keeping errno. */
static void step_done(void) {
    const char* command = getenv("QV_STEP_WATCH");
    if (command == NULL || *command == '\0' || watching) return;
    const int saved = errno;
    watching = 1;
    size_t count = 0;
    while (environ[count] != NULL) ++count;
    char** env = calloc(count + 1, sizeof(char*));
    if (env != NULL) {
        size_t kept = 0;
        for (size_t i = 0; i < count; ++i) {
            if (strncmp(environ[i], "LD_PRELOAD=", 11) != 0) env[kept++] = environ[i];
        }
        const pid_t child = fork();
        if (child == 0) {
            char* argv[] = {"sh", "-c", (char*)command, NULL};
            execve("/bin/sh", argv, env);
            _exit(127);
        }
        int status = 0;
        while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        free(env);
    }
    watching = 0;
    errno = saved;
}

/* The next definition of a wrapped call. */
static void* real(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

#define WRAP(ret, name, params, args)                   \
    ret name params {                                   \
        ret(*next) params = (ret(*) params)real(#name); \
        const ret result = next args;                   \
        if (result == 0) step_done();                   \
        return result;                                  \
    }

WRAP(int, rename, (const char* a, const char* b), (a, b))
WRAP(int, renameat, (int fa, const char* a, int fb, const char* b), (fa, a, fb, b))
WRAP(int, renameat2, (int fa, const char* a, int fb, const char* b, unsigned flags),
     (fa, a, fb, b, flags))
WRAP(int, unlink, (const char* a), (a))
WRAP(int, unlinkat, (int fd, const char* a, int flags), (fd, a, flags))
WRAP(int, rmdir, (const char* a), (a))
WRAP(int, mkdir, (const char* a, mode_t mode), (a, mode))
WRAP(int, mkdirat, (int fd, const char* a, mode_t mode), (fd, a, mode))
WRAP(int, link, (const char* a, const char* b), (a, b))
WRAP(int, linkat, (int fa, const char* a, int fb, const char* b, int flags), (fa, a, fb, b, flags))
WRAP(int, symlink, (const char* a, const char* b), (a, b))
WRAP(int, symlinkat, (const char* a, int fd, const char* b), (a, fd, b))
WRAP(int, chmod, (const char* a, mode_t mode), (a, mode))
WRAP(int, fchmodat, (int fd, const char* a, mode_t mode, int flags), (fd, a, mode, flags))

/* True when fd is a regular file open for writing: its close completes a written file. */
static int written_file(int fd) {
    struct stat st;
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &st) == 0 &&
           S_ISREG(st.st_mode);
}

int close(int fd) {
    int (*next)(int) = (int (*)(int))real("close");
    const int written = written_file(fd);
    const int result = next(fd);
    if (result == 0 && written) step_done();
    return result;
}

int fclose(FILE* stream) {
    int (*next)(FILE*) = (int (*)(FILE*))real("fclose");
    const int written = stream != NULL && written_file(fileno(stream));
    const int result = next(stream);
    if (result == 0 && written) step_done();
    return result;
}

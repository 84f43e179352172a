/* A small JACK client for the live test: feeds a click into a plug-in host's input port and
 * records its output port, then checks the recording against an offline render.
 *
 *   jack_click_probe click OUT.wav RATE FRAMES
 *       writes the click signal (1.0 at frame 100, else silence) as a float WAV
 *   jack_click_probe live TARGET_IN TARGET_OUT REFERENCE.wav TIMEOUT_SECONDS
 *       plays the click into TARGET_IN, records TARGET_OUT and passes (exit 0) when the
 *       recording equals REFERENCE.wav sample for sample, after a delay of whole periods
 *       (the graph's latency; a feed and a record in one client form a cycle)
 * Exit 1: failed, with the reason; the server is the one JACK_DEFAULT_SERVER names. */
#include <jack/jack.h>
#include <sndfile.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define CLICK_AT 100
#define MAX_SHIFT_PERIODS 8

static jack_port_t* g_out;
static jack_port_t* g_in;
static float* g_recorded;
static long g_frames;   /* to play and record */
static atomic_long g_done;
static atomic_int g_running;

static int Process(jack_nframes_t n, void* arg) {
    (void)arg;
    float* out = (float*)jack_port_get_buffer(g_out, n);
    const float* in = (const float*)jack_port_get_buffer(g_in, n);
    long done = atomic_load(&g_done);
    for (jack_nframes_t k = 0; k < n; ++k) {
        const long frame = done + (long)k;
        const int playing = atomic_load(&g_running) && frame < g_frames;
        out[k] = playing && frame == CLICK_AT ? 1.0f : 0.0f;
        if (playing) g_recorded[frame] = in[k];
    }
    if (atomic_load(&g_running) && done < g_frames) atomic_store(&g_done, done + (long)n);
    return 0;
}

static int WriteClick(const char* path, int rate, long frames) {
    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path, SFM_WRITE, &info);
    if (file == NULL) {
        fprintf(stderr, "FAIL: %s: %s\n", path, sf_strerror(NULL));
        return 1;
    }
    for (long k = 0; k < frames; ++k) {
        const float v = k == CLICK_AT ? 1.0f : 0.0f;
        sf_writef_float(file, &v, 1);
    }
    sf_close(file);
    return 0;
}

static void Sleep(double seconds) {
    struct timespec t = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    nanosleep(&t, NULL);
}

static int Live(const char* target_in, const char* target_out, const char* reference_path,
                double timeout) {
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE* file = sf_open(reference_path, SFM_READ, &info);
    if (file == NULL || info.channels != 1) {
        fprintf(stderr, "FAIL: %s: not a mono audio file\n", reference_path);
        return 1;
    }
    const long length = (long)info.frames;
    float* reference = calloc((size_t)length, sizeof(float));
    sf_readf_float(file, reference, length);
    sf_close(file);

    jack_client_t* client = NULL;
    for (double waited = 0.0; client == NULL && waited < timeout; waited += 0.2) {
        client = jack_client_open("qvclick", JackNoStartServer, NULL);
        if (client == NULL) Sleep(0.2);
    }
    if (client == NULL) {
        fprintf(stderr, "FAIL: no JACK server answered within %.0f s\n", timeout);
        return 1;
    }
    const jack_nframes_t period = jack_get_buffer_size(client);
    if ((int)jack_get_sample_rate(client) != info.samplerate) {
        fprintf(stderr, "FAIL: the server runs at %u Hz, the reference at %d Hz\n",
                jack_get_sample_rate(client), info.samplerate);
        return 1;
    }
    g_frames = length + (long)period * MAX_SHIFT_PERIODS;
    g_recorded = calloc((size_t)g_frames, sizeof(float));
    g_out = jack_port_register(client, "click", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    g_in = jack_port_register(client, "rec", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, Process, NULL);
    if (jack_activate(client) != 0) {
        fprintf(stderr, "FAIL: the client cannot be activated\n");
        return 1;
    }
    /* The host's ports appear once it has loaded the plug-in. */
    int connected = 0;
    for (double waited = 0.0; !connected && waited < timeout; waited += 0.2) {
        connected = jack_connect(client, jack_port_name(g_out), target_in) == 0 &&
                    jack_connect(client, target_out, jack_port_name(g_in)) == 0;
        if (!connected) Sleep(0.2);
    }
    if (!connected) {
        fprintf(stderr, "FAIL: cannot connect to %s and %s within %.0f s\n", target_in,
                target_out, timeout);
        return 1;
    }
    Sleep(0.2);
    atomic_store(&g_running, 1);
    for (double waited = 0.0; atomic_load(&g_done) < g_frames; waited += 0.05) {
        if (waited > timeout + (double)g_frames / info.samplerate) {
            fprintf(stderr, "FAIL: the server stopped running the client\n");
            return 1;
        }
        Sleep(0.05);
    }
    jack_deactivate(client);
    jack_client_close(client);

    for (long shift = 0; shift <= (long)period * MAX_SHIFT_PERIODS; shift += (long)period) {
        if (memcmp(g_recorded + shift, reference, sizeof(float) * (size_t)length) == 0) {
            long echoes = 0;
            for (long k = 1; k < length; ++k) {
                if (reference[k] != 0.0f && reference[k - 1] == 0.0f) ++echoes;
            }
            printf("PASS: the recording equals the offline render (%ld frames, %ld echo "
                   "onsets) after %ld period(s) of %u frames\n",
                   length, echoes, shift / (long)period, period);
            return 0;
        }
    }
    for (long k = 0; k < g_frames; ++k) {
        if (g_recorded[k] != 0.0f) {
            fprintf(stderr, "first recorded sound at frame %ld (click at %d)\n", k, CLICK_AT);
            break;
        }
    }
    fprintf(stderr, "FAIL: the recording differs from the offline render at every shift\n");
    return 1;
}

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "click") == 0) {
        return WriteClick(argv[2], atoi(argv[3]), atol(argv[4]));
    }
    if (argc == 6 && strcmp(argv[1], "live") == 0) {
        return Live(argv[2], argv[3], argv[4], atof(argv[5]));
    }
    fprintf(stderr, "usage: %s click OUT.wav RATE FRAMES | live IN OUT REFERENCE.wav TIMEOUT\n",
            argv[0]);
    return 2;
}

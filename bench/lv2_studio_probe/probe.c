/* The smallest plug-in that does what lv2_studio measures, so that the benchmark can be checked
 * against a known answer: its output is the input times the "Oversample" value in effect. A
 * change of the control goes through the host's LV2 worker when one is offered (run() schedules
 * it, work() answers at once, work_response() puts it in effect: heard from the run after the
 * response came back) and is in effect at once otherwise (heard in the run that sees it). No
 * thread of its own, nothing allocated after instantiate(). */
#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>
#include <stdlib.h>
#include <string.h>

enum { PORT_IN, PORT_OUT, PORT_OVERSAMPLE };

typedef struct {
    const float* in;
    float* out;
    const float* oversample;
    float in_effect;
    float asked; /* the value of the request under way, or 0 */
    LV2_Worker_Schedule* schedule;
} Probe;

static LV2_Handle Instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                              const LV2_Feature* const* features) {
    (void)descriptor;
    (void)rate;
    (void)bundle;
    Probe* probe = (Probe*)calloc(1, sizeof(Probe));
    if (probe == NULL) return NULL;
    probe->in_effect = 1.0f;
    for (int i = 0; features != NULL && features[i] != NULL; ++i) {
        if (strcmp(features[i]->URI, LV2_WORKER__schedule) == 0) {
            probe->schedule = (LV2_Worker_Schedule*)features[i]->data;
        }
    }
    return probe;
}

static void Connect(LV2_Handle handle, uint32_t port, void* data) {
    Probe* probe = (Probe*)handle;
    if (port == PORT_IN) probe->in = (const float*)data;
    if (port == PORT_OUT) probe->out = (float*)data;
    if (port == PORT_OVERSAMPLE) probe->oversample = (const float*)data;
}

static void Activate(LV2_Handle handle) {
    Probe* probe = (Probe*)handle;
    if (probe->oversample != NULL) probe->in_effect = *probe->oversample;
    probe->asked = 0.0f;
}

static void Run(LV2_Handle handle, uint32_t frames) {
    Probe* probe = (Probe*)handle;
    const float wanted = probe->oversample != NULL ? *probe->oversample : 1.0f;
    if (wanted != probe->in_effect && probe->asked == 0.0f) {
        if (probe->schedule == NULL) {
            probe->in_effect = wanted;
        } else if (probe->schedule->schedule_work(probe->schedule->handle, sizeof wanted,
                                                  &wanted) == LV2_WORKER_SUCCESS) {
            probe->asked = wanted;
        }
    }
    for (uint32_t k = 0; k < frames; ++k) probe->out[k] = probe->in[k] * probe->in_effect;
}

static LV2_Worker_Status Work(LV2_Handle handle, LV2_Worker_Respond_Function respond,
                              LV2_Worker_Respond_Handle respond_handle, uint32_t size,
                              const void* data) {
    (void)handle;
    return respond(respond_handle, size, data);
}

static LV2_Worker_Status WorkResponse(LV2_Handle handle, uint32_t size, const void* data) {
    Probe* probe = (Probe*)handle;
    if (size == sizeof(float)) memcpy(&probe->in_effect, data, sizeof(float));
    probe->asked = 0.0f;
    return LV2_WORKER_SUCCESS;
}

static const void* ExtensionData(const char* uri) {
    static const LV2_Worker_Interface worker = {Work, WorkResponse, NULL};
    return strcmp(uri, LV2_WORKER__interface) == 0 ? &worker : NULL;
}

static void Cleanup(LV2_Handle handle) {
    free(handle);
}

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    static const LV2_Descriptor descriptor = {"urn:tapweave2:lv2:studio-probe",
                                              Instantiate,
                                              Connect,
                                              Activate,
                                              Run,
                                              NULL,
                                              Cleanup,
                                              ExtensionData};
    return index == 0 ? &descriptor : NULL;
}

#include "Context.h"

namespace qvhost::validate {

Context::Context(Channel& channel_in, const testhost::ModuleLibrary& library_in,
                 const Plan& plan_in, uint64_t seed)
    : channel(channel_in), tally(channel_in), library(library_in), plan(plan_in), seed_(seed) {}

Context::~Context() {
    // Never closed: a module that cannot be closed unopened must not take every check with it.
    probe_.release();
}

bool Context::LoadModel(std::string* error) {
    testhost::InstanceOptions options;
    options.buffer_frames = 1;
    channel.SetContext("reading the pin table");
    {
        ModuleCall call(channel);
        probe_ = testhost::HostInstance::Create(library, options, error);
    }
    if (!probe_) return false;
    model = PinModel::From(probe_->Pins());
    return true;
}

void Context::Result(const std::string& name, Status status, const std::string& message) {
    channel.Send(ChildMessage::Result(name, status, message));
}

}  // namespace qvhost::validate

// A probe module (tests/fixtures/KitProbe*.qvp) in the test host, with its journal attached to
// the test's memory so that it stays readable after OP_CLOSE.
#ifndef QV_TESTS_KIT_PROBEHOST_H
#define QV_TESTS_KIT_PROBEHOST_H

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "KitProbe.h"
#include "QVHost.h"

namespace kittest {

inline std::unique_ptr<testhost::ModuleLibrary> LoadModuleLibrary(const char* path) {
    std::string error;
    std::unique_ptr<testhost::ModuleLibrary> library = testhost::ModuleLibrary::Load(path, &error);
    EXPECT_NE(library, nullptr) << error;
    return library;
}

class ProbeHost {
public:
    explicit ProbeHost(const char* path, const testhost::InstanceOptions& options = {})
        : library_(LoadModuleLibrary(path)), journal_(new ProbeState) {
        memset(journal_.get(), 0, sizeof(ProbeState));
        if (library_ == nullptr) return;
        std::string error;
        host_ = testhost::HostInstance::Create(*library_, options, &error);
        EXPECT_NE(host_, nullptr) << error;
        if (host_ == nullptr) return;
        host_->Dispatch(OP_COMMAND_12, kProbeAttach, 0, journal_.get());
        ClearJournal();
        host_->ClearRequests();
    }

    bool ok() const { return host_ != nullptr; }
    testhost::HostInstance& host() { return *host_; }
    const testhost::ModuleLibrary& library() const { return *library_; }
    QVModuleRecord* record() { return host_->Record(); }
    const ProbeState& journal() const { return *journal_; }

    void ClearJournal() { journal_->count = 0; }

    /// The journal's entries (those kept), optionally of one kind only.
    std::vector<ProbeEntry> Entries(int32_t call = 0) const {
        std::vector<ProbeEntry> entries;
        int32_t kept = journal_->count < kProbeLogSize ? journal_->count : kProbeLogSize;
        for (int32_t i = 0; i < kept; ++i) {
            if (call == 0 || journal_->log[i].call == call) entries.push_back(journal_->log[i]);
        }
        return entries;
    }

    /// Just the kinds, in order.
    std::vector<int32_t> Calls() const {
        std::vector<int32_t> calls;
        for (const ProbeEntry& e : Entries()) calls.push_back(e.call);
        return calls;
    }

    /// The `a` fields of the entries of one kind, in order.
    std::vector<int32_t> Arguments(int32_t call) const {
        std::vector<int32_t> values;
        for (const ProbeEntry& e : Entries(call)) values.push_back(e.a);
        return values;
    }

    /// Reads the kit's pins into the journal and returns it.
    const ProbeState& SnapshotPins() {
        host_->Dispatch(OP_COMMAND_12, kProbeSnapshotPins, 0, nullptr);
        return *journal_;
    }

    /// Closes the instance; the journal keeps what happened during the close.
    int32_t Close() { return host_->Close(); }

private:
    std::unique_ptr<testhost::ModuleLibrary> library_;
    std::unique_ptr<ProbeState> journal_;
    std::unique_ptr<testhost::HostInstance> host_;  // destroyed first: it writes to the journal
};

/// Opcodes of the recorded requests, in order.
inline std::vector<int32_t> Opcodes(const std::vector<testhost::HostRequest>& requests) {
    std::vector<int32_t> opcodes;
    for (const testhost::HostRequest& r : requests) opcodes.push_back(r.opcode);
    return opcodes;
}

/// The record as bytes, to show that a request left it exactly as it was.
inline std::vector<unsigned char> RecordBytes(const QVModuleRecord* record) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(record);
    return std::vector<unsigned char>(bytes, bytes + sizeof(QVModuleRecord));
}

}  // namespace kittest

#endif  // QV_TESTS_KIT_PROBEHOST_H

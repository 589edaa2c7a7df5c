// A spooler for tests that records every call and can fail any operation on any
// copy. Each call is one line: "open(NAME)", "start_document(NAME, TYPE)",
// "start_page", "write(N)", "end_page", "end_document", "close", with " failed"
// appended when the call was made to fail.
//
//   RecordingSpooler spooler;
//   spooler.fail(RecordingSpooler::Op::Write, 2);   // the second document's write
//   print_spooler_job(spooler, "kitchen", payload, 3);
//   EXPECT_THAT(spooler.calls(), ElementsAre("open(kitchen)", ...));
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "printing/spooler.h"

namespace tarvio::test {

class RecordingSpooler final : public printing::Spooler {
public:
    enum class Op { Open, StartDocument, StartPage, Write, EndPage, EndDocument };

    // Makes `op` fail during document `document` (1 for the first copy); for Open
    // the document number is ignored.
    void fail(Op op, std::uint32_t document = 1) { m_failures.insert({op, document}); }

    const std::vector<std::string>& calls() const { return m_calls; }
    // The bytes of each successful write, one entry per write.
    const std::vector<std::vector<std::uint8_t>>& writes() const { return m_writes; }
    // Handles opened and not yet released.
    int open_handles() const { return m_open; }

    Expected<std::unique_ptr<printing::SpoolerPrinter>> open(const std::string& name) override {
        if (record(Op::Open, "open(" + name + ")")) {
            return Error("no such printer");
        }
        ++m_open;
        return std::unique_ptr<printing::SpoolerPrinter>(std::make_unique<Printer>(*this));
    }

private:
    class Printer final : public printing::SpoolerPrinter {
    public:
        explicit Printer(RecordingSpooler& owner) : m_owner(owner) {}
        ~Printer() override {
            m_owner.m_calls.push_back("close");
            --m_owner.m_open;
        }
        bool start_document(const printing::DocumentInfo& info) override {
            ++m_owner.m_document;
            return !m_owner.record(Op::StartDocument, "start_document(" + std::string(info.name) +
                                                          ", " + std::string(info.data_type) + ")");
        }
        bool start_page() override { return !m_owner.record(Op::StartPage, "start_page"); }
        bool write(std::span<const std::uint8_t> data) override {
            if (m_owner.record(Op::Write, "write(" + std::to_string(data.size()) + ")")) {
                return false;
            }
            m_owner.m_writes.emplace_back(data.begin(), data.end());
            return true;
        }
        bool end_page() override { return !m_owner.record(Op::EndPage, "end_page"); }
        bool end_document() override { return !m_owner.record(Op::EndDocument, "end_document"); }

    private:
        RecordingSpooler& m_owner;
    };

    // Records the call; true when it is to fail.
    bool record(Op op, std::string call) {
        const bool failing = m_failures.count({op, op == Op::Open ? 1 : m_document}) > 0;
        m_calls.push_back(failing ? call + " failed" : std::move(call));
        return failing;
    }

    std::set<std::pair<Op, std::uint32_t>> m_failures;
    std::vector<std::string> m_calls;
    std::vector<std::vector<std::uint8_t>> m_writes;
    std::uint32_t m_document = 0;
    int m_open = 0;
};

}  // namespace tarvio::test

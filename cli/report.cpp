/*
 * Turns a failure into one line on standard error, choosing its words by the exception's type.
 */
#include "report.h"

#include <varq/error.h>

#include <iostream>

namespace varq::cli {

void report_error(std::string_view subject, std::string_view reason) {
    std::cerr << program_name << ": " << shown_name(subject) << ": " << reason << std::endl;
}

void report_error(std::string_view subject, const std::exception& e) {
    const auto* core = dynamic_cast<const varq::error*>(&e);
    if (core == nullptr) return report_error(subject, e.what());
    // A failure about the subject itself drops the path; one about another file keeps it.
    report_error(subject, core->path == subject ? core->text_after_path(quoted) : core->text(quoted));
}

}  // namespace varq::cli

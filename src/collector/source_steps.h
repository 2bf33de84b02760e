#pragma once
// The copy steps the checked source view answers: the content refusal (links, shares,
// cloud placeholders, list-only drives), the attributes a withheld file's record gets,
// and whether the path itself is a link.
#include "collector/collector.h"

namespace qn::fs {
class CheckedFS;
}

namespace qn::collector {

// Fills the steps that are still empty.
void FillSourceSteps(CopySteps& steps, fs::CheckedFS& view);

// The record attributes of a file whose content is withheld for a cloud placeholder or a
// list-only drive.
void WithholdCloudOnly(File& f, const std::string& reason, std::uint32_t attributes, const std::string& drive,
                       bool cloud);

}  // namespace qn::collector

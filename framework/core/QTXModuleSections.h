// The module sections of a configuration document found in its text: the LockedBy element of
// the ModuleInfo section and the Errors section of a reply. The text rewrite of a stored
// configuration works on the file's bytes as they are (in whatever encoding), so it looks for
// these sections with a scanner that follows only the markup: tags, and past comments,
// processing instructions, CDATA sections, the document type declaration and attribute values.
#ifndef QTX_MODULE_SECTIONS_H
#define QTX_MODULE_SECTIONS_H

#include <cstddef>
#include <string>
#include <vector>

// A stretch [begin, end) of a text to be replaced by `with`.
struct SQTXTextEdit
{
    size_t begin;
    size_t end;
    std::string with;
};

// The edits that set the LockedBy element of the ModuleInfo section (a child of the root) to
// `lockedBy` (a whole element) and drop the first Errors section among the root's children.
// A LockedBy element among ModuleInfo's children is replaced; without one, `lockedBy` goes
// before the end of ModuleInfo. The edits never overlap and are ordered from the end of the
// text to its beginning, so that they can be applied in turn. A text whose markup the scanner
// cannot follow (a construct that is not closed, an end tag that does not match) gets no edits.
std::vector<SQTXTextEdit> FindModuleSectionEdits(const std::string& text,
                                                 const std::string& lockedBy);

// The text with the edits applied.
std::string ApplyTextEdits(std::string text, const std::vector<SQTXTextEdit>& edits);

#endif

// The module sections of a configuration document found in its text: the LockedBy element of
// the ModuleInfo section and the Errors section of a reply. The text rewrite of a stored
// configuration works on the file's bytes as they are (in whatever charset), and finds these
// sections where the reader finds them (see XMLFindElementPlaces): the reader reads the text in
// its declared charset, and what it takes for a comment, a processing instruction, a CDATA or
// PRE section, the document type declaration or an attribute value is never taken for markup.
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
// text to its beginning, so that they can be applied in turn. A text that the reader does not
// read cleanly (an error or a warning) gets no edits, nor does one whose rewrite the reader
// would read otherwise around the sections (in another charset, see XMLSameCharset, or with
// other elements down to the root's children).
std::vector<SQTXTextEdit> FindModuleSectionEdits(const std::string& text,
                                                 const std::string& lockedBy);

// Where the first Errors section among the root's children starts, or else the root's end
// tag; npos when the reader does not read the text cleanly or the root is an empty element.
size_t FindErrorsOrRootEnd(const std::string& text);

// The text with the edits applied.
std::string ApplyTextEdits(std::string text, const std::vector<SQTXTextEdit>& edits);

#endif

// Documents compared as the reader reads them. Whether a module still runs a configuration that
// was sent to it is told from its answer, and a module driver writes its answer in its own way:
// attributes in another order, other quotes, blanks inside a tag, an end tag for an empty
// element, a character reference for a letter, another layout between the elements. None of
// that is a different configuration; only what the reader gives back counts.
#ifndef QTX_XML_COMPARE_H
#define QTX_XML_COMPARE_H

#include "xmlParser.h"

// True when two elements read the same: their names without regard to case (as every lookup
// takes them), the same attributes with the same values in any order, and the same content in
// the same order: child elements compared the same way, texts with the blanks at their ends
// aside (a CDATA section counts as text; comments and processing instructions do not count).
bool XMLSameElement(const XMLNode& a, const XMLNode& b);

// The same for two module configurations (their root elements), with the sections aside that
// a driver writes into a configuration when it answers with it: the Errors section among the
// root's children and the LockedBy element of its ModuleInfo section.
bool XMLSameModuleConfiguration(const XMLNode& a, const XMLNode& b);

#endif

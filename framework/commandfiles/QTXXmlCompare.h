// Documents compared as the reader reads them. Whether a module still runs a configuration that
// was sent to it is told from its answer, and a module driver writes its answer in its own way:
// attributes in another order, other quotes, blanks inside a tag, an end tag for an empty
// element, a character reference for a letter, another layout between the elements. None of
// that is a different configuration; only what the reader gives back counts.
#ifndef QTX_XML_COMPARE_H
#define QTX_XML_COMPARE_H

#include "xmlParser.h"

// True when two elements read the same: the reader gives back the same of both, names taken
// as its lookups take them (ASCII letters without regard to case). That is: the same names;
// for each attribute name, the values of the attributes of that name in their order
// (attributes of different names in any order; one without a value is not one with an empty
// value); and the same content in document order: child elements compared the same way
// (processing instructions among them), texts as the reader gives them back (blanks that came
// as character references count, the layout the reader drops does not), and clear sections
// (CDATA, comments, PRE) with their tags and content. A CDATA section is no text: the reader
// does not give it as the element's text.
bool XMLSameElement(const XMLNode& a, const XMLNode& b);

// The same for two module configurations (their root elements), with the sections aside that
// a driver writes into a configuration when it answers with it: the Errors section among the
// root's children and the LockedBy element of its ModuleInfo section.
bool XMLSameModuleConfiguration(const XMLNode& a, const XMLNode& b);

#endif

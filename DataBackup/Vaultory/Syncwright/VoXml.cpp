/*
 * Turns XML text into an owned tree of nodes and writes such a tree back out. CVoXmlDoc::Parse
 * runs in stages: Prepare rewrites the text into a buffer pugixml accepts, pugixml parses it, and
 * Builder copies the result into CVoXml nodes, after which the earliest error in the text is
 * recorded. An OffsetMap filled by Prepare links the stages, since rows and columns refer to the
 * text given while pugixml counts in the rewritten buffer. Printing, cloning and visiting then
 * recurse through the finished tree, in which each parent owns its children through raw sibling
 * links.
 */
#include "DataBackup/Vaultory/Syncwright/VoXml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace VaultorySync {
namespace {

// Indexed by the error numbers of CVoXmlDoc, so the order and count must match that enum: entry 12
// is the text of VOXML_ERROR_DOCUMENT_EMPTY.
const char* const kErrorTexts[] = {
    "No error",
    "Error",
    "Failed to open file",
    "Error parsing Element.",
    "Failed to read Element name",
    "Error reading Element value.",
    "Error reading Attributes.",
    "Error: empty tag.",
    "Error reading end tag.",
    "Error parsing Unknown.",
    "Error parsing Comment.",
    "Error parsing Declaration.",
    "Error document empty.",
    "Error null (0) or unexpected EOF found in input stream.",
    "Error parsing CDATA.",
    "Error when CVoXmlDoc added to document, because CVoXmlDoc can only be at the root.",
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Drops leading and trailing white space and turns each inner run into one space.
std::string Condense(const std::string& s) {
  std::string out;
  bool pendingSpace = false;
  for (char c : s) {
    if (IsSpace(c)) {
      // White space is only remembered here and written when a further character follows, so a
      // trailing run is dropped; the test on out drops a leading one. "  a \n b " becomes "a b".
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out += c;
    }
  }
  return out;
}

// Row and column (from 0) of a byte offset: tabs advance to the next tab stop; CR, LF, CR LF
// and LF CR each end one row.
void Locate(const std::string& text, size_t offset, int tabSize, int& row, int& col) {
  row = 0, col = 0;
  // A tab size of zero or less switches location tracking off, and also keeps the division for
  // tabs below from dividing by zero.
  if (tabSize <= 0) {
    row = col = -1;
    return;
  }
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      ++row, col = 0;
      // The second byte of a pair is skipped when it differs from the first, so CR LF is one row
      // but LF LF is two. The bound on offset keeps the walk from passing the position asked for
      // when that is the second byte itself.
      if (i + 1 < offset && (text[i + 1] == '\r' || text[i + 1] == '\n') && text[i + 1] != c) ++i;
    } else if (c == '\t') {
      // With a tab size of 4, a tab at column 5 moves to (5 / 4 + 1) * 4 = 8, and one at column 4
      // also moves to 8.
      col = (col / tabSize + 1) * tabSize;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++col;  // one per character, not per byte
    }
  }
}

bool IsNameStart(char c) {
  auto u = static_cast<unsigned char>(c);
  // Bytes above 126 include every lead byte of a multi-byte UTF-8 character, so names may start
  // with non-ASCII letters. Digits, "-" and ":" do not start a name here, which sends such markup
  // to the unknown branch of Prepare.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || u > 126;
}

// Buffer offsets of the prepared text back to offsets of the text given.
class OffsetMap {
 public:
  // From buffer offset `buf` on, the buffer follows the text from `text` on; `fixed`: every offset
  // of the buffer up to the next anchor stands for `text` itself (added or replaced bytes).
  void Anchor(size_t buf, size_t text, bool fixed) { anchors_.push_back({buf, text, fixed}); }
  // Forgets the anchors from buffer offset `buf` on (the buffer was cut there).
  void CutAt(size_t buf) {
    while (anchors_.size() > 1 && anchors_.back().buf >= buf) anchors_.pop_back();
  }
  // The last anchor at or before buf decides, so anchors have to be added in rising buffer order,
  // and of several at one offset the latest counts. For <a b=1> the buffer is <a b="1">: the added
  // quote at 5 maps to text 5, the digit at 6 also to 5, and ">" at 8 to 6.
  size_t ToText(size_t buf) const {
    auto it = std::upper_bound(anchors_.begin(), anchors_.end(), buf,
                               [](size_t b, const Entry& a) { return b < a.buf; });
    const Entry& a = *(it - 1);
    return a.fixed ? a.text : a.text + (buf - a.buf);
  }

 private:
  struct Entry {
    size_t buf, text;
    bool fixed;
  };
  // This first entry maps offsets one to one until something is changed. CutAt keeps it, so ToText
  // can step back from upper_bound without leaving the vector.
  std::vector<Entry> anchors_{{0, 0, false}};
};

// Processing instructions in the text are themselves set aside as unknown markup unless they start
// with "<?xml", so this target reaches Builder from the replacements made by Prepare.
constexpr const char* kUnknownTarget = "_vo-unknown";

// The text as pugixml is given it, with what the document reads otherwise than pugixml does:
// - unquoted attribute values (they run to white space, "/", ">" or the end of the text) are put
//   between double quotes;
// - unknown markup ("<!" other than a comment or CDATA, "<?" other than "<?xml", "<" followed by a
//   character that starts no name, "</" outside every element) runs to the next ">" or the end of
//   the text; it is kept aside and replaced by a processing instruction naming its index;
// - a character reference in element text or in an attribute value that is not "&#x" hex digits
//   ";" or "&#" decimal digits ";" naming a character (U+0001 to U+10FFFF but the surrogates) fails
//   the text: the buffer ends there (before the element, for an attribute value), followed by one
//   space standing for the reference, and `badRef` holds its offset.
struct Prepared {
  std::string buffer;
  OffsetMap map;
  std::vector<std::string> unknowns;
  std::optional<size_t> badRef;  // offset in the text
  bool badRefInAttribute = false;
};

// Offset after a well-formed character reference at `amp` ("&#..."), nullopt when it is none.
std::optional<size_t> CharRefEnd(const std::string& in, size_t amp) {
  size_t i = amp + 2;
  // A lower-case "x" marks hex; "&#X41;" fails because "X" is then read as a decimal digit.
  const bool hex = i < in.size() && in[i] == 'x';
  if (hex) ++i;
  const size_t digits = i;
  uint32_t value = 0;
  for (; i < in.size() && in[i] != ';'; ++i) {
    char c = in[i];
    int d = c >= '0' && c <= '9'                     ? c - '0'
            : hex && c >= 'a' && c <= 'f'            ? c - 'a' + 10
            : hex && c >= 'A' && c <= 'F'            ? c - 'A' + 10
                                                     : -1;
    if (d < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    // Checking inside the loop also prevents overflow: the value stays at or below 0x10FFFF before
    // each step, and sixteen times that plus 15 fits in 32 bits.
    if (value > 0x10FFFF) return std::nullopt;
  }
  // Refuses a reference with no ";" before the end of the text, and one without digits such as
  // "&#;" or "&#x;".
  if (i >= in.size() || i == digits) return std::nullopt;
  // Above U+FFFF a reference names its whole character (never one 16-bit unit of it).
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return i + 1;
}

bool IsXmlDeclarationAt(const std::string& in, size_t i) {
  static const char kOpen[] = "<?xml";
  if (in.size() - i < 5) return false;
  for (size_t k = 0; k < 5; ++k) {
    // This is a prefix test, so "<?XML" matches and so does "<?xml-stylesheet"; pugixml later
    // tells a declaration from another instruction.
    if (std::tolower(static_cast<unsigned char>(in[i + k])) != kOpen[k]) return false;
  }
  return true;
}

Prepared Prepare(const std::string& in) {
  Prepared p;
  std::string& out = p.buffer;
  out.reserve(in.size() + 16);
  size_t i = 0, n = in.size();
  // Number of elements open at this point. It decides whether "</" is an end tag or unknown
  // markup, and whether character references in text are checked.
  int depth = 0;
  bool stop = false;
  auto copyThrough = [&](const char* end) {
    size_t e = in.find(end, i);
    // Without the closing mark the whole rest of the text is copied, leaving the unfinished
    // construct to the parse, or to Parse for an open comment.
    e = e == std::string::npos ? n : e + std::strlen(end);
    out.append(in, i, e - i);
    i = e;
  };
  auto copySpace = [&] {
    while (i < n && IsSpace(in[i])) out += in[i++];
  };
  // Copies in[i, e) and checks its character references; false when one fails (the copy ends there).
  auto copyChecked = [&](size_t e, bool attribute) {
    while (i < e) {
      if (in[i] == '&' && i + 1 < e && in[i + 1] == '#') {
        auto end = CharRefEnd(in, i);
        if (!end || *end > e) {
          p.badRef = i;
          p.badRefInAttribute = attribute;
          stop = true;
          return false;
        }
        out.append(in, i, *end - i);
        i = *end;
        continue;
      }
      // Everything else passes unchanged, including named entities such as "&amp;", which pugixml
      // decodes.
      out += in[i++];
    }
    return true;
  };
  auto quote = [&] {
    // Two anchors surround the added quote: the first pins that byte to text offset i, the second
    // resumes one-to-one mapping from the same i, because no input was consumed.
    p.map.Anchor(out.size(), i, true);
    out += '"';
    p.map.Anchor(out.size(), i, false);
  };
  while (i < n && !stop) {
    if (in[i] != '<') {
      // Text outside the elements is copied without checking its references; pugixml leaves it out
      // of the tree unless parse_fragment is set.
      if (depth == 0) {
        out += in[i++];
      } else {
        size_t e = std::min(in.find('<', i), n);
        copyChecked(e, false);
      }
      continue;
    }
    // The zero byte stands for "nothing follows", so a "<" ending the text fails the tests below
    // and becomes unknown markup with empty content.
    const char next = i + 1 < n ? in[i + 1] : '\0';
    // Comments and CDATA have to be recognised before the unknown branch, which would otherwise
    // take them as well, since "!" starts no name.
    if (in.compare(i, 4, "<!--") == 0) {
      copyThrough("-->");
    } else if (in.compare(i, 9, "<![CDATA[") == 0) {
      copyThrough("]]>");
    } else if (IsXmlDeclarationAt(in, i) || (next == '/' && depth > 0)) {
      if (next == '/') --depth;
      copyThrough(">");
    } else if (i + 1 >= n || !IsNameStart(next)) {
      // Unknown markup: up to the next ">" (or the end of the text), kept aside.
      size_t close = in.find('>', i + 1);
      size_t e = close == std::string::npos ? n : close;
      // The whole replacement maps to the "<" of the original markup. If "<!DOCTYPE a>" comes
      // first, "!DOCTYPE a" is stored at index 0 and the buffer receives "<?_vo-unknown 0?>".
      p.map.Anchor(out.size(), i, true);
      out += plat::Format("<?%s %d?>", kUnknownTarget, static_cast<int>(p.unknowns.size()));
      p.unknowns.push_back(in.substr(i + 1, e - i - 1));
      i = close == std::string::npos ? n : close + 1;
      p.map.Anchor(out.size(), i, false);
    } else {
      // Remembered so that the entire tag can be removed again if one of its attribute values
      // holds a failed reference.
      const size_t tagStart = out.size();
      out += in[i++];
      copySpace();
      while (i < n && !IsSpace(in[i]) && in[i] != '/' && in[i] != '>') out += in[i++];
      while (i < n && !stop) {  // attributes up to the end of the tag
        copySpace();
        if (i >= n || in[i] == '>') break;
        if (in[i] == '/') {
          out += in[i++];
          continue;
        }
        while (i < n && !IsSpace(in[i]) && in[i] != '=' && in[i] != '/' && in[i] != '>') out += in[i++];
        copySpace();
        // A name without "=" is copied as it stands, which pugixml refuses as a bad attribute.
        if (i >= n || in[i] != '=') continue;
        out += in[i++];
        copySpace();
        if (i < n && (in[i] == '"' || in[i] == '\'')) {
          char q = in[i];
          size_t e = in.find(q, i + 1);
          // A quoted value with no closing quote takes the rest of the text; the parse then
          // reports it.
          e = e == std::string::npos ? n : e + 1;
          copyChecked(e, true);
          continue;
        }
        size_t e = i;
        while (e < n && !IsSpace(in[e]) && in[e] != '/' && in[e] != '>') ++e;
        std::string value = in.substr(i, e - i);
        if (value.find_first_of("\"'") != std::string::npos) {
          out += value;  // left for the parse to refuse
          i = e;
        } else {
          // <a b=1/> becomes <a b="1"/>, and <a b=/> becomes <a b=""/>. The value stops at "/", so
          // the tag still closes itself.
          quote();
          copyChecked(e, true);
          if (!stop) quote();
        }
      }
      if (stop) {
        // Anchors recorded inside the removed tag have to go too, or they would lie beyond the cut
        // and break the rising order ToText searches by.
        out.resize(tagStart);
        p.map.CutAt(tagStart);
      } else if (i < n) {
        // Tested before ">" is added: a "/" directly in front of it means an empty element, which
        // opens no level.
        if (out.back() != '/') ++depth;
        out += in[i++];
      }
    }
  }
  if (p.badRef) {
    // pugixml's complaint about the cut end falls on the reference, not before it.
    p.map.Anchor(out.size(), *p.badRef, true);
    out += ' ';
  }
  return p;
}

// Statuses without a counterpart, such as running out of memory, become the general VOXML_ERROR.
int MapStatus(pugi::xml_parse_status s) {
  switch (s) {
    case pugi::status_ok: return CVoXmlDoc::VOXML_NO_ERROR;
    case pugi::status_file_not_found:
    case pugi::status_io_error: return CVoXmlDoc::VOXML_ERROR_OPENING_FILE;
    case pugi::status_unrecognized_tag: return CVoXmlDoc::VOXML_ERROR_PARSING_ELEMENT;
    case pugi::status_bad_pi: return CVoXmlDoc::VOXML_ERROR_PARSING_DECLARATION;
    case pugi::status_bad_comment: return CVoXmlDoc::VOXML_ERROR_PARSING_COMMENT;
    case pugi::status_bad_cdata: return CVoXmlDoc::VOXML_ERROR_PARSING_CDATA;
    case pugi::status_bad_doctype: return CVoXmlDoc::VOXML_ERROR_PARSING_UNKNOWN;
    case pugi::status_bad_pcdata: return CVoXmlDoc::VOXML_ERROR_READING_ELEMENT_VALUE;
    case pugi::status_bad_start_element: return CVoXmlDoc::VOXML_ERROR_FAILED_TO_READ_ELEMENT_NAME;
    case pugi::status_bad_attribute: return CVoXmlDoc::VOXML_ERROR_READING_ATTRIBUTES;
    case pugi::status_bad_end_element:
    case pugi::status_end_element_mismatch: return CVoXmlDoc::VOXML_ERROR_READING_END_TAG;
    case pugi::status_append_invalid_root: return CVoXmlDoc::VOXML_ERROR_DOCUMENT_TOP_ONLY;
    case pugi::status_no_document_element: return CVoXmlDoc::VOXML_ERROR_DOCUMENT_EMPTY;
    default: return CVoXmlDoc::VOXML_ERROR;
  }
}

void Escape(std::string& out, const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '&':
        // A hex reference already in the value, such as "&#x41;", is copied through as it stands,
        // while "&#65;" becomes "&amp;#65;". Setting i to the ";" lets the loop go on right after
        // it.
        if (s.compare(i, 3, "&#x") == 0) {
          size_t end = s.find(';', i);
          if (end != std::string::npos) {
            out.append(s, i, end - i + 1);
            i = end;
            break;
          }
        }
        out += "&amp;";
        break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would count as negative
        // and be escaped. A line feed is written as "&#x0A;", six characters plus the terminator
        // in buf.
        if (static_cast<unsigned char>(c) < 32) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "&#x%02X;", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
}

void Indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 4, ' '); }

// Only s is lowered, so the prefix has to be given in lower case.
bool StartsWithNoCase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(s[k])) != prefix[k]) return false;
  }
  return true;
}

// Copies the pugixml tree into CVoXml nodes by recursion. It holds references to the input and to
// the Prepared data, so both must outlive it.
struct Builder {
  const std::string& text;
  size_t base;  // offset of the parsed buffer inside text
  int tabSize;
  const Prepared& prepared;

  // The map gives offsets in the text handed to Prepare; base adds the byte-order mark and white
  // space skipped in front of it.
  size_t ToText(size_t bufferOffset) const { return base + prepared.map.ToText(bufferOffset); }
  std::optional<size_t> duplicateAt;  // text offset of the first element with a repeated attribute

  // pugixml reports where a name or value begins, not where the markup begins; back is the length
  // of the opening in between, for example 4 for "<!--". A node without an offset keeps its
  // unknown location.
  void Place(CVoXmlNode& n, const pugi::xml_node& src, int back) {
    ptrdiff_t off = src.offset_debug();
    if (off < 0) return;
    int row, col;
    size_t at = ToText(static_cast<size_t>(off));
    // The step back is taken in the original text, after mapping, and left out when it would go
    // below zero.
    Locate(text, at >= static_cast<size_t>(back) ? at - back : at, tabSize, row, col);
    n.SetLocation(row, col);
  }

  void Children(const pugi::xml_node& src, CVoXmlNode& dst) {
    for (pugi::xml_node c = src.first_child(); c; c = c.next_sibling()) {
      std::unique_ptr<CVoXmlNode> n;
      int back = 0;
      switch (c.type()) {
        case pugi::node_element: {
          auto e = std::make_unique<CVoXmlElement>(c.name());
          std::set<std::string> seen;
          for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
            // The first value of a repeated attribute is kept. An element's attributes are read
            // before its children, so the first duplicate met is also the first in the text, and
            // Parse turns it into an error.
            if (!seen.insert(a.name()).second) {
              if (!duplicateAt && c.offset_debug() >= 1) duplicateAt = ToText(static_cast<size_t>(c.offset_debug()) - 1);
              continue;
            }
            e->SetAttribute(a.name(), a.value());
          }
          Place(*e, c, 1);
          Children(c, *e);
          n = std::move(e);
          break;
        }
        case pugi::node_pcdata: {
          std::string v = Condense(c.value());
          // Text can be empty after condensing even though pugixml kept it: the content of
          // <a>&#32;</a> is a single decoded space and yields no node.
          if (v.empty()) continue;
          n = std::make_unique<CVoXmlText>(v, false);
          break;
        }
        case pugi::node_cdata:
          n = std::make_unique<CVoXmlText>(c.value(), true);
          // Length of "<![CDATA[". The content itself is stored without condensing.
          back = 9;
          break;
        case pugi::node_comment:
          n = std::make_unique<CVoXmlComment>(c.value());
          back = 4;
          break;
        case pugi::node_declaration: {
          // The three words are taken in any letter case.
          std::string version, encoding, standalone;
          for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
            std::string name = a.name();
            // The attribute name only has to begin with the word, and a later match replaces an
            // earlier one.
            if (StartsWithNoCase(name, "version")) version = a.value();
            else if (StartsWithNoCase(name, "encoding")) encoding = a.value();
            else if (StartsWithNoCase(name, "standalone")) standalone = a.value();
          }
          n = std::make_unique<CVoXmlDeclaration>(version, encoding, standalone);
          back = 2;
          break;
        }
        case pugi::node_pi:
          if (std::strcmp(c.name(), kUnknownTarget) == 0) {
            size_t index = std::strtoul(c.value(), nullptr, 10);
            if (index >= prepared.unknowns.size()) continue;
            // The index leads back to the markup kept aside. back stays 0 because the map already
            // points at its "<".
            n = std::make_unique<CVoXmlUnknown>(prepared.unknowns[index]);
            break;
          }
          // Reached by names that merely begin with "xml": <?xml-stylesheet href="a"?> is stored
          // as ?xml-stylesheet href="a"? and prints in its original form once "<" and ">" are put
          // around it.
          n = std::make_unique<CVoXmlUnknown>(std::string("?") + c.name() + (*c.value() ? " " : "") + c.value() +
                                              "?");
          back = 2;
          break;
        case pugi::node_doctype:
          n = std::make_unique<CVoXmlUnknown>(std::string("!DOCTYPE ") + c.value());
          break;
        default:
          continue;
      }
      // Elements were placed above, before their own children were read.
      if (c.type() != pugi::node_element && c.type() != pugi::node_doctype) Place(*n, c, back);
      dst.AppendChild(std::move(n));
    }
  }
};

}  // namespace

// ---- attribute ----

void CVoXmlAttribute::Print(std::string& out) const {
  Escape(out, name_);
  out += '=';
  std::string v;
  Escape(v, value_);
  // The choice looks at the raw value, since Escape has already turned its quotes into entities:
  // a"b is written as 'a&quot;b'.
  if (value_.find('"') != std::string::npos) {
    out += '\'' + v + '\'';
  } else {
    out += '"' + v + '"';
  }
}

// ---- node ----

CVoXmlNode::~CVoXmlNode() {
  CVoXmlNode* n = first_;
  while (n != nullptr) {
    // Read before the delete, because the link lives inside the node being freed.
    CVoXmlNode* next = n->next_;
    delete n;
    n = next;
  }
}

CVoXmlElement* CVoXmlNode::FirstChildElement() const {
  for (CVoXmlNode* n = first_; n != nullptr; n = n->next_) {
    if (auto* e = n->AsElement()) return e;
  }
  return nullptr;
}

CVoXmlElement* CVoXmlNode::NextSiblingElement() const {
  for (CVoXmlNode* n = next_; n != nullptr; n = n->next_) {
    if (auto* e = n->AsElement()) return e;
  }
  return nullptr;
}

// Starts with the node itself, so a document returns itself; a tree not yet hung below a document
// gives null.
CVoXmlDoc* CVoXmlNode::GetDocument() {
  for (CVoXmlNode* n = this; n != nullptr; n = n->parent_) {
    if (auto* d = n->AsDocument()) return d;
  }
  return nullptr;
}

// The links are overwritten without detaching the node from an earlier place, so it must not
// already be part of a tree.
CVoXmlNode* CVoXmlNode::AppendChild(CVoXmlNode* node) {
  if (node == nullptr) return nullptr;
  if (node->Type() == DOCUMENT) {
    delete node;
    // Nothing is recorded when no document stands above this node, or when that document already
    // holds an error.
    if (CVoXmlDoc* d = GetDocument()) d->SetError(CVoXmlDoc::VOXML_ERROR_DOCUMENT_TOP_ONLY);
    return nullptr;
  }
  node->parent_ = this;
  node->prev_ = last_;
  node->next_ = nullptr;
  if (last_ != nullptr) {
    last_->next_ = node;
  } else {
    first_ = node;
  }
  last_ = node;
  return node;
}

// Leaves parent, child and sibling links alone, so a clone starts out detached and gets its links
// from AppendChild.
void CVoXmlNode::CopyBaseTo(CVoXmlNode& target) const {
  target.value_ = value_;
  target.row_ = row_;
  target.col_ = col_;
  target.user_ = user_;
}

void CVoXmlNode::CloneChildrenTo(CVoXmlNode& target) const {
  for (CVoXmlNode* n = first_; n != nullptr; n = n->next_) target.AppendChild(n->Clone());
}

// A false from a child ends this level only; the result is true either way, and callers go by
// their own VisitExit.
bool CVoXmlNode::AcceptChildren(CVoXmlVisitor& visitor) const {
  for (CVoXmlNode* n = first_; n != nullptr; n = n->next_) {
    if (!n->Accept(visitor)) break;
  }
  return true;
}

// ---- element ----

const std::string* CVoXmlElement::Attribute(const std::string& name) const {
  for (const auto& a : attrs_) {
    if (a->name_ == name) return &a->value_;
  }
  return nullptr;
}

CVoXmlAttribute* CVoXmlElement::FindOrCreateAttribute(const std::string& name) {
  for (auto& a : attrs_) {
    if (a->name_ == name) return a.get();
  }
  // Attributes are held by pointer, so those handed out earlier, and the links between them, stay
  // valid when the vector grows.
  auto a = std::make_unique<CVoXmlAttribute>(name, "");
  if (!attrs_.empty()) {
    // Linked before push_back, while back() is still the previous last attribute.
    a->prev_ = attrs_.back().get();
    attrs_.back()->next_ = a.get();
  }
  attrs_.push_back(std::move(a));
  return attrs_.back().get();
}

void CVoXmlElement::SetAttribute(const std::string& name, const std::string& value) {
  FindOrCreateAttribute(name)->SetValue(value);
}

void CVoXmlElement::Print(std::string& out, int depth) const {
  Indent(out, depth);
  out += '<' + value_;
  for (const auto& a : attrs_) {
    out += ' ';
    a->Print(out);
  }
  if (first_ == nullptr) {
    out += " />";
  } else if (first_ == last_ && first_->AsText() != nullptr && !first_->AsText()->CDATA()) {
    out += '>';
    first_->Print(out, depth + 1);
    out += "</" + value_ + '>';
  } else {
    out += '>';
    for (CVoXmlNode* n = first_; n != nullptr; n = n->NextSibling()) {
      // Text brings no break of its own here, and CDATA writes its own. An element a holding "x"
      // and an empty b prints as "<a>x", then an indented "<b />", then "</a>" on a third line.
      if (n->AsText() == nullptr) out += '\n';
      n->Print(out, depth + 1);
    }
    out += '\n';
    Indent(out, depth);
    out += "</" + value_ + '>';
  }
}

std::unique_ptr<CVoXmlNode> CVoXmlElement::Clone() const {
  auto e = std::make_unique<CVoXmlElement>(value_);
  CopyBaseTo(*e);
  for (const auto& a : attrs_) {
    // The new element has no attributes, so each call creates one and rebuilds order and links;
    // location and user data are then copied as well.
    CVoXmlAttribute* c = e->FindOrCreateAttribute(a->Name());
    c->SetValue(a->Value());
    c->SetLocation(a->Row(), a->Column());
    c->SetUserData(a->GetUserData());
  }
  CloneChildrenTo(*e);
  return e;
}

bool CVoXmlElement::Accept(CVoXmlVisitor& visitor) const {
  // A false from VisitEnter skips the children, but VisitExit is still called, and its result
  // tells the parent whether to go on with the next sibling.
  if (visitor.VisitEnter(*this, FirstAttribute())) AcceptChildren(visitor);
  return visitor.VisitExit(*this);
}

// ---- comment, unknown, text, declaration ----

void CVoXmlComment::Print(std::string& out, int depth) const {
  Indent(out, depth);
  out += "<!--" + value_ + "-->";
}

std::unique_ptr<CVoXmlNode> CVoXmlComment::Clone() const {
  auto c = std::make_unique<CVoXmlComment>();
  CopyBaseTo(*c);
  return c;
}

void CVoXmlUnknown::Print(std::string& out, int depth) const {
  Indent(out, depth);
  // The value is everything between "<" and ">", so it is written back without escaping.
  out += '<' + value_ + '>';
}

std::unique_ptr<CVoXmlNode> CVoXmlUnknown::Clone() const {
  auto c = std::make_unique<CVoXmlUnknown>();
  CopyBaseTo(*c);
  return c;
}

void CVoXmlText::Print(std::string& out, int depth) const {
  if (cdata_) {
    out += '\n';
    Indent(out, depth);
    out += "<![CDATA[" + value_ + "]]>\n";
  } else {
    Escape(out, value_);
  }
}

std::unique_ptr<CVoXmlNode> CVoXmlText::Clone() const {
  // The CDATA flag is not part of CopyBaseTo and has to go through the constructor; the empty text
  // is replaced by the copied value.
  auto c = std::make_unique<CVoXmlText>("", cdata_);
  CopyBaseTo(*c);
  return c;
}

void CVoXmlDeclaration::Print(std::string& out, int /*depth*/) const {
  out += "<?xml ";
  // Empty parts are left out: with just version 1.0 the result is <?xml version="1.0" ?>.
  if (!version_.empty()) out += "version=\"" + version_ + "\" ";
  if (!encoding_.empty()) out += "encoding=\"" + encoding_ + "\" ";
  if (!standalone_.empty()) out += "standalone=\"" + standalone_ + "\" ";
  out += "?>";
}

std::unique_ptr<CVoXmlNode> CVoXmlDeclaration::Clone() const {
  auto c = std::make_unique<CVoXmlDeclaration>(version_, encoding_, standalone_);
  CopyBaseTo(*c);
  return c;
}

// ---- document ----

const char* CVoXmlDoc::ErrorText(int id) {
  // A number outside the table gets the general "Error" text.
  if (id < 0 || id >= static_cast<int>(std::size(kErrorTexts))) return kErrorTexts[VOXML_ERROR];
  return kErrorTexts[id];
}

void CVoXmlDoc::ClearError() {
  error_ = false;
  errorId_ = 0;
  errorDesc_ = kErrorTexts[0];
  errorRow_ = errorCol_ = -1;
}

void CVoXmlDoc::SetError(int id, int row, int col) {
  if (error_) return;  // only the first error is kept
  error_ = true;
  errorId_ = id;
  errorDesc_ = ErrorText(id);
  errorRow_ = row;
  errorCol_ = col;
}

bool CVoXmlDoc::Parse(const std::string& input) {
  // Needed first, because SetError ignores new errors while an old one stands. Children from an
  // earlier call are not removed; new nodes are appended after them.
  ClearError();
  size_t start = 0;
  if (input.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  while (start < input.size() && IsSpace(input[start])) ++start;
  if (start >= input.size()) {
    SetError(VOXML_ERROR_DOCUMENT_EMPTY);
    return false;
  }
  // Checked before anything is built, so a text with a zero byte adds no nodes.
  if (input.find('\0', start) != std::string::npos) {
    size_t at = input.find('\0', start);
    int row, col;
    Locate(input, at, tabSize_, row, col);
    SetError(VOXML_ERROR_EMBEDDED_NULL, row, col);
    return false;
  }
  Prepared prepared = Prepare(input.substr(start));
  std::string& buffer = prepared.buffer;
  // A comment left open at the end of the text takes the rest of the text.
  size_t open = buffer.rfind("<!--");
  // Without the added end pugixml would refuse the comment. A buffer cut at a failed reference is
  // left alone, since its end is not the end of the text.
  if (!prepared.badRef && open != std::string::npos && buffer.find("-->", open + 4) == std::string::npos)
    buffer += "-->";

  pugi::xml_document doc;
  // parse_pi is required for unknown markup: without it pugixml would drop the replacement
  // instructions and the nodes they stand for.
  unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments | pugi::parse_declaration |
                   pugi::parse_doctype | pugi::parse_pi;  // line breaks are kept as they stand
  pugi::xml_parse_result r = doc.load_buffer(buffer.data(), buffer.size(), flags, pugi::encoding_utf8);

  Builder b{input, start, tabSize_, prepared, std::nullopt};
  // Runs even after a failed parse, which is how the nodes read before the error get into the
  // tree.
  b.Children(doc, *this);
  // The first of the errors in text order: pugixml's (not the end of a buffer cut at a failed
  // character reference), a failed character reference, a repeated attribute.
  std::optional<std::pair<size_t, int>> first;
  auto consider = [&](size_t at, int id) {
    // The strict comparison lets the earlier call win when two errors share an offset.
    if (!first || at < first->first) first = std::make_pair(at, id);
  };
  // A missing root element is no error by itself: a text holding just a comment is accepted, and
  // the check for an empty tree below catches the rest.
  if (!r && r.status != pugi::status_no_document_element) {
    size_t at = b.ToText(static_cast<size_t>(r.offset));
    // Complaints at or after a failed reference come from cutting the buffer there, such as an
    // element left open, so the reference is reported instead.
    if (!prepared.badRef || at < start + *prepared.badRef) consider(at, MapStatus(r.status));
  }
  if (prepared.badRef)
    consider(start + *prepared.badRef,
             prepared.badRefInAttribute ? VOXML_ERROR_PARSING_ELEMENT : VOXML_ERROR_READING_ELEMENT_VALUE);
  if (b.duplicateAt) consider(*b.duplicateAt, VOXML_ERROR_PARSING_ELEMENT);
  if (first) {
    int row, col;
    Locate(input, first->first, tabSize_, row, col);
    SetError(first->second, row, col);
    return false;
  }
  if (first_ == nullptr) {
    SetError(VOXML_ERROR_DOCUMENT_EMPTY);
    return false;
  }
  return true;
}

void CVoXmlDoc::Print(std::string& out, int /*depth*/) const {
  for (CVoXmlNode* n = first_; n != nullptr; n = n->NextSibling()) {
    n->Print(out, 0);
    out += '\n';
  }
}

std::string CVoXmlDoc::ToString() const {
  std::string out;
  Print(out, 0);
  return out;
}

std::unique_ptr<CVoXmlNode> CVoXmlDoc::Clone() const {
  auto d = std::make_unique<CVoXmlDoc>();
  CopyBaseTo(*d);
  // Copied field by field, so the clone reports the same error and place as the source, and uses
  // the same tab size in a later Parse.
  d->error_ = error_;
  d->errorId_ = errorId_;
  d->errorDesc_ = errorDesc_;
  d->tabSize_ = tabSize_;
  d->errorRow_ = errorRow_;
  d->errorCol_ = errorCol_;
  CloneChildrenTo(*d);
  return d;
}

bool CVoXmlDoc::Accept(CVoXmlVisitor& visitor) const {
  // Works as for elements: VisitExit follows even when VisitEnter declined the children.
  if (visitor.VisitEnter(*this)) AcceptChildren(visitor);
  return visitor.VisitExit(*this);
}

}  // namespace VaultorySync

#include "DataBackup/Vaultory/Syncwright/VoXml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace VaultorySync {
namespace {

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
  if (tabSize <= 0) {
    row = col = -1;
    return;
  }
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      ++row, col = 0;
      if (i + 1 < offset && (text[i + 1] == '\r' || text[i + 1] == '\n') && text[i + 1] != c) ++i;
    } else if (c == '\t') {
      col = (col / tabSize + 1) * tabSize;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++col;  // one per character, not per byte
    }
  }
}

bool IsNameStart(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || u > 126;
}

// pugixml reads only quoted attribute values; the document also takes unquoted ones, which run to
// white space, "/", ">" or the end of the text. Those are put between double quotes before the
// parse. `added` receives the buffer offset of every quote added, so offsets map back to the text.
std::string QuoteBareValues(const std::string& in, std::vector<size_t>& added) {
  std::string out;
  out.reserve(in.size() + 16);
  size_t i = 0, n = in.size();
  auto copyThrough = [&](const char* end) {
    size_t e = in.find(end, i);
    e = e == std::string::npos ? n : e + std::strlen(end);
    out.append(in, i, e - i);
    i = e;
  };
  auto copySpace = [&] {
    while (i < n && IsSpace(in[i])) out += in[i++];
  };
  while (i < n) {
    if (in[i] != '<') {
      out += in[i++];
      continue;
    }
    if (in.compare(i, 4, "<!--") == 0) {
      copyThrough("-->");
    } else if (in.compare(i, 9, "<![CDATA[") == 0) {
      copyThrough("]]>");
    } else if (i + 1 < n && !IsNameStart(in[i + 1])) {
      copyThrough(">");  // declaration, end tag, unknown markup
    } else {
      out += in[i++];
      copySpace();
      while (i < n && !IsSpace(in[i]) && in[i] != '/' && in[i] != '>') out += in[i++];
      while (i < n) {  // attributes up to the end of the tag
        copySpace();
        if (i >= n || in[i] == '>') break;
        if (in[i] == '/') {
          out += in[i++];
          continue;
        }
        while (i < n && !IsSpace(in[i]) && in[i] != '=' && in[i] != '/' && in[i] != '>') out += in[i++];
        copySpace();
        if (i >= n || in[i] != '=') continue;
        out += in[i++];
        copySpace();
        if (i < n && (in[i] == '"' || in[i] == '\'')) {
          char q = in[i];
          size_t e = in.find(q, i + 1);
          e = e == std::string::npos ? n : e + 1;
          out.append(in, i, e - i);
          i = e;
          continue;
        }
        size_t e = i;
        while (e < n && !IsSpace(in[e]) && in[e] != '/' && in[e] != '>') ++e;
        std::string value = in.substr(i, e - i);
        if (value.find_first_of("\"'") != std::string::npos) {
          out += value;  // left for the parse to refuse
        } else {
          added.push_back(out.size());
          out += '"';
          out += value;
          added.push_back(out.size());
          out += '"';
        }
        i = e;
      }
      if (i < n) out += in[i++];
    }
  }
  return out;
}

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

struct Builder {
  const std::string& text;
  size_t base;  // offset of the parsed buffer inside text
  int tabSize;
  const std::vector<size_t>& added;  // quotes added to the buffer

  size_t ToText(size_t bufferOffset) const {
    auto before = std::lower_bound(added.begin(), added.end(), bufferOffset) - added.begin();
    return base + bufferOffset - static_cast<size_t>(before);
  }
  int dupRow = -1, dupCol = -1;
  bool duplicate = false;

  void Place(CVoXmlNode& n, const pugi::xml_node& src, int back) {
    ptrdiff_t off = src.offset_debug();
    if (off < 0) return;
    int row, col;
    size_t at = ToText(static_cast<size_t>(off));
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
            if (!seen.insert(a.name()).second && !duplicate) {
              duplicate = true;
              Place(*e, c, 1);
              dupRow = e->Row(), dupCol = e->Column();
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
          if (v.empty()) continue;
          n = std::make_unique<CVoXmlText>(v, false);
          break;
        }
        case pugi::node_cdata:
          n = std::make_unique<CVoXmlText>(c.value(), true);
          back = 9;
          break;
        case pugi::node_comment:
          n = std::make_unique<CVoXmlComment>(c.value());
          back = 4;
          break;
        case pugi::node_declaration: {
          n = std::make_unique<CVoXmlDeclaration>(c.attribute("version").value(), c.attribute("encoding").value(),
                                                  c.attribute("standalone").value());
          back = 2;
          break;
        }
        case pugi::node_pi:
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

CVoXmlDoc* CVoXmlNode::GetDocument() {
  for (CVoXmlNode* n = this; n != nullptr; n = n->parent_) {
    if (auto* d = n->AsDocument()) return d;
  }
  return nullptr;
}

CVoXmlNode* CVoXmlNode::AppendChild(CVoXmlNode* node) {
  if (node == nullptr) return nullptr;
  if (node->Type() == DOCUMENT) {
    delete node;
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

void CVoXmlNode::CopyBaseTo(CVoXmlNode& target) const {
  target.value_ = value_;
  target.row_ = row_;
  target.col_ = col_;
  target.user_ = user_;
}

void CVoXmlNode::CloneChildrenTo(CVoXmlNode& target) const {
  for (CVoXmlNode* n = first_; n != nullptr; n = n->next_) target.AppendChild(n->Clone());
}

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
  auto a = std::make_unique<CVoXmlAttribute>(name, "");
  if (!attrs_.empty()) {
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
    CVoXmlAttribute* c = e->FindOrCreateAttribute(a->Name());
    c->SetValue(a->Value());
    c->SetLocation(a->Row(), a->Column());
    c->SetUserData(a->GetUserData());
  }
  CloneChildrenTo(*e);
  return e;
}

bool CVoXmlElement::Accept(CVoXmlVisitor& visitor) const {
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
  auto c = std::make_unique<CVoXmlText>("", cdata_);
  CopyBaseTo(*c);
  return c;
}

void CVoXmlDeclaration::Print(std::string& out, int /*depth*/) const {
  out += "<?xml ";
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
  ClearError();
  size_t start = 0;
  if (input.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  while (start < input.size() && IsSpace(input[start])) ++start;
  if (start >= input.size()) {
    SetError(VOXML_ERROR_DOCUMENT_EMPTY);
    return false;
  }
  if (input.find('\0', start) != std::string::npos) {
    size_t at = input.find('\0', start);
    int row, col;
    Locate(input, at, tabSize_, row, col);
    SetError(VOXML_ERROR_EMBEDDED_NULL, row, col);
    return false;
  }
  // A comment left open at the end of the text takes the rest of the text.
  std::vector<size_t> added;
  std::string buffer = QuoteBareValues(input.substr(start), added);
  size_t open = buffer.rfind("<!--");
  if (open != std::string::npos && buffer.find("-->", open + 4) == std::string::npos) buffer += "-->";

  pugi::xml_document doc;
  unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments | pugi::parse_declaration |
                   pugi::parse_doctype | pugi::parse_pi;  // line breaks are kept as they stand
  pugi::xml_parse_result r = doc.load_buffer(buffer.data(), buffer.size(), flags, pugi::encoding_utf8);

  Builder b{input, start, tabSize_, added};
  b.Children(doc, *this);
  if (!r && r.status != pugi::status_no_document_element) {
    int row, col;
    Locate(input, b.ToText(static_cast<size_t>(r.offset)), tabSize_, row, col);
    SetError(MapStatus(r.status), row, col);
    return false;
  }
  if (b.duplicate) {
    SetError(VOXML_ERROR_PARSING_ELEMENT, b.dupRow, b.dupCol);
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
  if (visitor.VisitEnter(*this)) AcceptChildren(visitor);
  return visitor.VisitExit(*this);
}

}  // namespace VaultorySync

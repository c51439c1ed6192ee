#pragma once
// A small XML document model: text is parsed (by pugixml, after unquoted attribute values are
// quoted, unknown markup set aside and character references checked) into a tree of nodes that
// can be walked, printed back as indented text, cloned and visited. Errors carry fixed numbers and
// texts and never throw. Text is UTF-8.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VaultorySync {

class CVoXmlDoc;
class CVoXmlElement;
class CVoXmlComment;
class CVoXmlUnknown;
class CVoXmlText;
class CVoXmlDeclaration;
class CVoXmlAttribute;

// Enter/leave calls for documents and elements, one visit call for the other nodes. Returning
// false stops the walk of the remaining siblings.
class CVoXmlVisitor {
 public:
  virtual ~CVoXmlVisitor() = default;
  virtual bool VisitEnter(const CVoXmlDoc&) { return true; }
  virtual bool VisitExit(const CVoXmlDoc&) { return true; }
  virtual bool VisitEnter(const CVoXmlElement&, const CVoXmlAttribute* /*first*/) { return true; }
  virtual bool VisitExit(const CVoXmlElement&) { return true; }
  virtual bool Visit(const CVoXmlDeclaration&) { return true; }
  virtual bool Visit(const CVoXmlText&) { return true; }
  virtual bool Visit(const CVoXmlComment&) { return true; }
  virtual bool Visit(const CVoXmlUnknown&) { return true; }
};

class CVoXmlBase {
 public:
  virtual ~CVoXmlBase() = default;
  int Row() const { return row_; }        // from 0; -1 when unknown
  int Column() const { return col_; }
  void SetUserData(uintptr_t v) { user_ = v; }
  uintptr_t GetUserData() const { return user_; }
  void SetLocation(int row, int col) { row_ = row, col_ = col; }

 protected:
  int row_ = -1;
  int col_ = -1;
  uintptr_t user_ = 0;
};

class CVoXmlAttribute : public CVoXmlBase {
 public:
  CVoXmlAttribute(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
  const std::string& Name() const { return name_; }
  const std::string& Value() const { return value_; }
  void SetValue(std::string v) { value_ = std::move(v); }
  const CVoXmlAttribute* Next() const { return next_; }
  const CVoXmlAttribute* Previous() const { return prev_; }
  void Print(std::string& out) const;

 private:
  friend class CVoXmlElement;
  std::string name_, value_;
  CVoXmlAttribute* prev_ = nullptr;
  CVoXmlAttribute* next_ = nullptr;
};

class CVoXmlNode : public CVoXmlBase {
 public:
  enum NodeType { DOCUMENT = 0, ELEMENT = 1, COMMENT = 2, UNKNOWN = 3, TEXT = 4, DECLARATION = 5 };

  ~CVoXmlNode() override;
  CVoXmlNode(const CVoXmlNode&) = delete;
  CVoXmlNode& operator=(const CVoXmlNode&) = delete;

  NodeType Type() const { return type_; }
  // Element name, text characters, comment or unknown markup content.
  const std::string& Value() const { return value_; }
  void SetValue(std::string v) { value_ = std::move(v); }

  CVoXmlNode* Parent() const { return parent_; }
  CVoXmlNode* FirstChild() const { return first_; }
  CVoXmlNode* LastChild() const { return last_; }
  CVoXmlNode* NextSibling() const { return next_; }
  CVoXmlNode* PreviousSibling() const { return prev_; }
  CVoXmlElement* FirstChildElement() const;
  CVoXmlElement* NextSiblingElement() const;
  CVoXmlDoc* GetDocument();

  // Appends the node (taking ownership) as the last child. A document appended below another
  // node is destroyed and error 15 is set on the document above; null is returned then.
  CVoXmlNode* AppendChild(CVoXmlNode* node);
  CVoXmlNode* AppendChild(std::unique_ptr<CVoXmlNode> node) { return AppendChild(node.release()); }

  virtual void Print(std::string& out, int depth) const = 0;
  virtual CVoXmlDoc* AsDocument() { return nullptr; }
  virtual const CVoXmlDoc* AsDocument() const { return nullptr; }
  virtual CVoXmlElement* AsElement() { return nullptr; }
  virtual const CVoXmlElement* AsElement() const { return nullptr; }
  virtual CVoXmlComment* AsComment() { return nullptr; }
  virtual const CVoXmlComment* AsComment() const { return nullptr; }
  virtual CVoXmlUnknown* AsUnknown() { return nullptr; }
  virtual const CVoXmlUnknown* AsUnknown() const { return nullptr; }
  virtual CVoXmlText* AsText() { return nullptr; }
  virtual const CVoXmlText* AsText() const { return nullptr; }
  virtual CVoXmlDeclaration* AsDeclaration() { return nullptr; }
  virtual const CVoXmlDeclaration* AsDeclaration() const { return nullptr; }
  virtual std::unique_ptr<CVoXmlNode> Clone() const = 0;
  virtual bool Accept(CVoXmlVisitor& visitor) const = 0;

 protected:
  explicit CVoXmlNode(NodeType type) : type_(type) {}
  void CopyBaseTo(CVoXmlNode& target) const;
  void CloneChildrenTo(CVoXmlNode& target) const;
  bool AcceptChildren(CVoXmlVisitor& visitor) const;

  NodeType type_;
  std::string value_;
  CVoXmlNode* parent_ = nullptr;
  CVoXmlNode* first_ = nullptr;
  CVoXmlNode* last_ = nullptr;
  CVoXmlNode* prev_ = nullptr;
  CVoXmlNode* next_ = nullptr;
};

class CVoXmlElement : public CVoXmlNode {
 public:
  explicit CVoXmlElement(std::string name) : CVoXmlNode(ELEMENT) { value_ = std::move(name); }
  const std::string& Name() const { return value_; }

  // Attribute value for a name (exact match); null when absent.
  const std::string* Attribute(const std::string& name) const;
  // Finds or creates the attribute and sets its value.
  void SetAttribute(const std::string& name, const std::string& value);
  CVoXmlAttribute* FindOrCreateAttribute(const std::string& name);
  const CVoXmlAttribute* FirstAttribute() const { return attrs_.empty() ? nullptr : attrs_.front().get(); }
  size_t AttributeCount() const { return attrs_.size(); }

  void Print(std::string& out, int depth) const override;
  CVoXmlElement* AsElement() override { return this; }
  const CVoXmlElement* AsElement() const override { return this; }
  std::unique_ptr<CVoXmlNode> Clone() const override;
  bool Accept(CVoXmlVisitor& visitor) const override;

 private:
  std::vector<std::unique_ptr<CVoXmlAttribute>> attrs_;  // insertion order, linked both ways
};

class CVoXmlComment : public CVoXmlNode {
 public:
  explicit CVoXmlComment(std::string text = "") : CVoXmlNode(COMMENT) { value_ = std::move(text); }
  void Print(std::string& out, int depth) const override;
  CVoXmlComment* AsComment() override { return this; }
  const CVoXmlComment* AsComment() const override { return this; }
  std::unique_ptr<CVoXmlNode> Clone() const override;
  bool Accept(CVoXmlVisitor& visitor) const override { return visitor.Visit(*this); }
};

class CVoXmlUnknown : public CVoXmlNode {
 public:
  explicit CVoXmlUnknown(std::string text = "") : CVoXmlNode(UNKNOWN) { value_ = std::move(text); }
  void Print(std::string& out, int depth) const override;
  CVoXmlUnknown* AsUnknown() override { return this; }
  const CVoXmlUnknown* AsUnknown() const override { return this; }
  std::unique_ptr<CVoXmlNode> Clone() const override;
  bool Accept(CVoXmlVisitor& visitor) const override { return visitor.Visit(*this); }
};

class CVoXmlText : public CVoXmlNode {
 public:
  explicit CVoXmlText(std::string text = "", bool cdata = false) : CVoXmlNode(TEXT), cdata_(cdata) {
    value_ = std::move(text);
  }
  bool CDATA() const { return cdata_; }
  void SetCDATA(bool v) { cdata_ = v; }
  void Print(std::string& out, int depth) const override;
  CVoXmlText* AsText() override { return this; }
  const CVoXmlText* AsText() const override { return this; }
  std::unique_ptr<CVoXmlNode> Clone() const override;
  bool Accept(CVoXmlVisitor& visitor) const override { return visitor.Visit(*this); }

 private:
  bool cdata_;
};

class CVoXmlDeclaration : public CVoXmlNode {
 public:
  CVoXmlDeclaration(std::string version = "", std::string encoding = "", std::string standalone = "")
      : CVoXmlNode(DECLARATION), version_(std::move(version)), encoding_(std::move(encoding)),
        standalone_(std::move(standalone)) {}
  const std::string& Version() const { return version_; }
  const std::string& Encoding() const { return encoding_; }
  const std::string& Standalone() const { return standalone_; }
  void Print(std::string& out, int depth) const override;
  CVoXmlDeclaration* AsDeclaration() override { return this; }
  const CVoXmlDeclaration* AsDeclaration() const override { return this; }
  std::unique_ptr<CVoXmlNode> Clone() const override;
  bool Accept(CVoXmlVisitor& visitor) const override { return visitor.Visit(*this); }

 private:
  std::string version_, encoding_, standalone_;
};

class CVoXmlDoc : public CVoXmlNode {
 public:
  enum {
    VOXML_NO_ERROR = 0,
    VOXML_ERROR,
    VOXML_ERROR_OPENING_FILE,
    VOXML_ERROR_PARSING_ELEMENT,
    VOXML_ERROR_FAILED_TO_READ_ELEMENT_NAME,
    VOXML_ERROR_READING_ELEMENT_VALUE,
    VOXML_ERROR_READING_ATTRIBUTES,
    VOXML_ERROR_PARSING_EMPTY,
    VOXML_ERROR_READING_END_TAG,
    VOXML_ERROR_PARSING_UNKNOWN,
    VOXML_ERROR_PARSING_COMMENT,
    VOXML_ERROR_PARSING_DECLARATION,
    VOXML_ERROR_DOCUMENT_EMPTY,
    VOXML_ERROR_EMBEDDED_NULL,
    VOXML_ERROR_PARSING_CDATA,
    VOXML_ERROR_DOCUMENT_TOP_ONLY,
  };
  static const char* ErrorText(int id);

  CVoXmlDoc() : CVoXmlNode(DOCUMENT) {}

  // Parses UTF-8 text (a leading byte-order mark is skipped) and appends the nodes as children.
  // False after an error; the nodes read before the error stay in the tree.
  bool Parse(const std::string& text);

  bool Error() const { return error_; }
  int ErrorId() const { return errorId_; }
  const std::string& ErrorDesc() const { return errorDesc_; }
  int ErrorRow() const { return errorRow_; }
  int ErrorCol() const { return errorCol_; }
  void ClearError();
  void SetError(int id, int row = -1, int col = -1);
  int TabSize() const { return tabSize_; }
  void SetTabSize(int n) { tabSize_ = n; }

  // Each child at depth 0 followed by a line break.
  std::string ToString() const;
  void Print(std::string& out, int depth) const override;
  CVoXmlDoc* AsDocument() override { return this; }
  const CVoXmlDoc* AsDocument() const override { return this; }
  std::unique_ptr<CVoXmlNode> Clone() const override;
  bool Accept(CVoXmlVisitor& visitor) const override;

 private:
  bool error_ = false;
  int errorId_ = 0;
  std::string errorDesc_ = "No error";
  int tabSize_ = 4;
  int errorRow_ = -1;
  int errorCol_ = -1;
};

}  // namespace VaultorySync

// Text-file reader, XML document classes and the product server list.
#include <gtest/gtest.h>

#include "DataBackup/Vaultory/Syncwright/ServerList.h"
#include "DataBackup/Vaultory/Syncwright/TextFileRead.h"
#include "DataBackup/Vaultory/Syncwright/VoXml.h"
#include "DataBackup/Vaultory/Syncwright/tests/Fixture.h"
#include "platform/text.h"

using namespace VaultorySync;
namespace fs = std::filesystem;

namespace {

// The flag picks encoding number 1 or 2 of EncodeText, so a test can name the byte order instead
// of an encoding constant.
std::string Utf16(const std::string& utf8, bool bigEndian) { return synctest::EncodeText(utf8, bigEndian ? 1 : 2); }
std::string Encode(const std::string& utf8, int encoding) { return synctest::EncodeText(utf8, encoding); }

// The bytes reach the file unchanged, so a caller that wants an encoding mark has to put it in
// front itself. ReadAll joins the lines with sep, which lets a test see how many breaks were found
// whatever characters stood in the file. The check is an EXPECT because gtest allows ASSERT only
// in functions that return void; after a failed read the helper still returns what it has.
std::string ReadAllOf(const std::string& bytes, std::string sep = "\r\n") {
  testing_support::ScopedMachineRoot root;
  fs::path p = root.Folder("t") / "f.txt";
  synctest::WriteFile(p, bytes);
  CTextFileRead r(p, "CP949");
  std::string all;
  EXPECT_TRUE(r.ReadAll(all, sep));
  return all;
}

TEST(SyncwrightTextFileRead, EveryEncodingReadsAlike) {
  // The three kinds of line break stand here once each, \r\n, \n and a lone \r, and the text ends
  // without one, so four lines are due. The Hangul makes the code page given to the reader matter
  // for the file without Unicode encoding.
  const std::string text = "첫 줄 line\r\n둘째\nthird\rlast";
  testing_support::ScopedMachineRoot root;
  for (int enc : {CTextFileBase::ASCII, CTextFileBase::UNI16_BE, CTextFileBase::UNI16_LE, CTextFileBase::UTF_8}) {
    fs::path p = root.Folder("t") / ("f" + std::to_string(enc));
    synctest::WriteFile(p, Encode(text, enc));
    CTextFileRead r(p, "CP949");
    EXPECT_EQ(r.GetEncoding(), enc);
    std::vector<std::string> lines;
    std::string line;
    while (r.ReadLine(line)) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"첫 줄 line", "둘째", "third", "last"})) << enc;
  }
}

TEST(SyncwrightTextFileRead, LineBreaksAndEdges) {
  EXPECT_EQ(ReadAllOf("A\r\nB\r\n"), "A\r\nB\r\n");          // the final empty line
  // Two breaks in a row enclose an empty line, which counts: the lines A, empty and B are joined
  // by two separators.
  EXPECT_EQ(ReadAllOf("A\n\nB", "|"), "A||B");
  EXPECT_EQ(ReadAllOf(""), "");
}

TEST(SyncwrightTextFileRead, ThreeBytesWithoutTheFullMarkReadAsAnsi) {
  testing_support::ScopedMachineRoot root;
  fs::path p = root.Folder("t") / "f.txt";
  // The file holds the first two of the three bytes of the UTF-8 mark. The literal is split
  // because a hex escape takes every hex digit that follows, so an A written directly after \xBB
  // would become part of the escape.
  synctest::WriteFile(p, "\xEF\xBB" "A");
  CTextFileRead r(p, "CP949");
  EXPECT_EQ(r.GetEncoding(), CTextFileBase::ASCII);
  std::string line;
  // ReadLine has to succeed before back() is called, since back() on an empty string is undefined.
  ASSERT_TRUE(r.ReadLine(line));
  EXPECT_EQ(line.back(), 'A');  // the first bytes are read as text, not dropped as a mark
}

TEST(SyncwrightTextFileRead, FourByteCharactersSurvive) {
  // The character lies above U+FFFF, so UTF-16 stores it as the pair D83D DE00. A reader that
  // converted each 16-bit unit alone would break it, in either byte order.
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  EXPECT_EQ(ReadAllOf("\xEF\xBB\xBF" "a" + emoji + "b"), "a" + emoji + "b");
  EXPECT_EQ(ReadAllOf(Utf16("a" + emoji + "b", false)), "a" + emoji + "b");
  EXPECT_EQ(ReadAllOf(Utf16("a" + emoji + "b", true)), "a" + emoji + "b");
  // A broken sequence gives one replacement character per byte and the rest reads on.
  EXPECT_EQ(ReadAllOf("\xEF\xBB\xBF" "a\x80\xC3" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(SyncwrightTextFileRead, MissingFileIsNotOpen) {
  // Opening a missing file does not throw. The caller learns of it from IsOpen, and both ways of
  // reading then return false.
  CTextFileRead r("/nonexistent/file.txt");
  EXPECT_FALSE(r.IsOpen());
  std::string all = "x";
  EXPECT_FALSE(r.ReadAll(all));
  std::string line;
  EXPECT_FALSE(r.ReadLine(line));
}

// ---------------------------------------------------------------- XML

TEST(SyncwrightVoXml, ParsesTreeWithMarkAndCondensedText) {
  // The document is parsed once plain and once behind a UTF-8 mark, and the same tree and
  // positions are expected both times.
  for (const std::string prefix : {"", "\xEF\xBB\xBF"}) {
    CVoXmlDoc doc;
    ASSERT_TRUE(doc.Parse(prefix + "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- c -->\n<root a=\"1\">"
                                   "<e>  two \t\n  words  </e><blank>   </blank></root>"))
        << doc.ErrorDesc();
    // Declaration, comment and root element are siblings directly below the document, so
    // FirstChildElement has to step over the first two.
    CVoXmlNode* decl = doc.FirstChild();
    ASSERT_NE(decl->AsDeclaration(), nullptr);
    EXPECT_EQ(decl->AsDeclaration()->Version(), "1.0");
    EXPECT_EQ(decl->NextSibling()->Type(), CVoXmlNode::COMMENT);
    CVoXmlElement* root = doc.FirstChildElement();
    ASSERT_NE(root, nullptr);
    // Attribute returns a pointer, which tells a missing attribute (nullptr) from an empty one.
    // Names match by exact letter case, so A does not find a.
    EXPECT_EQ(*root->Attribute("a"), "1");
    EXPECT_EQ(root->Attribute("A"), nullptr);
    CVoXmlElement* e = root->FirstChildElement();
    // White space around the text is dropped, and the inner run of space, tab, line break and
    // spaces becomes one space.
    EXPECT_EQ(e->FirstChild()->Value(), "two words");
    EXPECT_EQ(e->NextSiblingElement()->FirstChild(), nullptr);  // blanks only add no node
    // Rows and columns count from 0: the declaration is on row 0, the comment on row 1, and the
    // root starts row 2.
    EXPECT_EQ(root->Row(), 2);
    EXPECT_EQ(root->Column(), 0);
  }
}

TEST(SyncwrightVoXml, CharacterReferencesAndEntities) {
  CVoXmlDoc doc;
  // Decimal and hexadecimal references to the same character must agree: 0x41 is 65, and 0x1F600
  // is 128512. A named entity that is not known stays in the text as written and is no error.
  ASSERT_TRUE(doc.Parse("<r>&#x41;&#65;&amp;&lt;&gt;&quot;&apos;&unknown;&#x1F600;&#128512;</r>"));
  EXPECT_EQ(doc.FirstChildElement()->FirstChild()->Value(),
            "AA&<>\"'&unknown;\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
}

TEST(SyncwrightVoXml, ErrorsCarryTheirNumbersAndTexts) {
  // The numbers tell the failures apart: 12 for a text with nothing but white space, 8 for an end
  // tag that differs from its start tag even in letter case alone, 3 for an attribute given twice,
  // 6 for a value that is missing, not closed or has a quote inside an unquoted value, 14 for a
  // CDATA section without its end.
  struct Case {
    std::string text;
    int id;
  } cases[] = {
      {"", 12},
      {"   \r\n", 12},
      {"<a></A>", 8},
      {"<a x=\"1\" x=\"2\"/>", 3},
      {"<a x=1\"2/>", 6},
      {"<a x/>", 6},
      {"<a x=\"1/>", 6},
      {"<a><![CDATA[x</a>", 14},
  };
  for (const auto& c : cases) {
    // Each case gets a new document, so no error or node of the case before can affect it.
    CVoXmlDoc doc;
    EXPECT_FALSE(doc.Parse(c.text)) << c.text;
    EXPECT_TRUE(doc.Error());
    EXPECT_EQ(doc.ErrorId(), c.id) << c.text;
    EXPECT_EQ(doc.ErrorDesc(), CVoXmlDoc::ErrorText(c.id));
  }
  CVoXmlDoc doc;
  // The wrong end tag stands on the second line, which is row 1 because rows count from 0.
  doc.Parse("<a>\n  <b></c>");
  EXPECT_EQ(doc.ErrorDesc(), "Error reading end tag.");
  EXPECT_EQ(doc.ErrorRow(), 1);
}

// A < that is followed by neither a name nor one of the known openings is kept as an unknown node
// instead of failing the parse. Its value is all that stands between < and the next >, slashes and
// leading spaces included, so <1a/> gives "1a/" and < b> gives " b". Without a closing > it takes
// the rest of the text, as <!open does.
TEST(SyncwrightVoXml, MarkupThatStartsNoNameIsAnUnknownNode) {
  CVoXmlDoc doc;
  ASSERT_TRUE(doc.Parse("<!DOCTYPE cfg>\n<!ELEMENT x (#PCDATA)></stray>\n<?app run?>\n"
                        "<r><!X foo><1a/>< b><e/></r>\n<!open"))
      << doc.ErrorDesc();
  std::vector<std::pair<int, std::string>> nodes;
  for (CVoXmlNode* n = doc.FirstChild(); n; n = n->NextSibling()) nodes.emplace_back(n->Type(), n->Value());
  const int U = CVoXmlNode::UNKNOWN;
  EXPECT_EQ(nodes, (std::vector<std::pair<int, std::string>>{{U, "!DOCTYPE cfg"},
                                                             {U, "!ELEMENT x (#PCDATA)"},
                                                             {U, "/stray"},
                                                             {U, "?app run?"},
                                                             {CVoXmlNode::ELEMENT, "r"},
                                                             {U, "!open"}}));
  std::vector<std::pair<int, std::string>> inside;
  for (CVoXmlNode* n = doc.FirstChildElement()->FirstChild(); n; n = n->NextSibling())
    inside.emplace_back(n->Type(), n->Value());
  EXPECT_EQ(inside, (std::vector<std::pair<int, std::string>>{
                        {U, "!X foo"}, {U, "1a/"}, {U, " b"}, {CVoXmlNode::ELEMENT, "e"}}));
  // The third node starts right after <!ELEMENT x (#PCDATA)>, which is 22 characters long, hence
  // column 22 on row 1.
  CVoXmlNode* stray = doc.FirstChild()->NextSibling()->NextSibling();
  EXPECT_EQ(stray->Row(), 1);
  EXPECT_EQ(stray->Column(), 22);
  // Printing puts the angle brackets back around the value, so unknown markup survives a round
  // trip.
  EXPECT_NE(doc.ToString().find("<!X foo>"), std::string::npos);
}

// A character reference names one whole character or fails the text it stands in: a reference
// above U+FFFF cut to 16 bits would silently become another character.
TEST(SyncwrightVoXml, CharacterReferencesThatNameNoCharacterFailTheirText) {
  // A reference needs a lower-case x or none, at least one digit, digits of its base only, and a
  // semicolon directly after them. Its number may not be 0, a surrogate such as D800 or above
  // 10FFFF, and one too large for an integer must not wrap round to a valid value. The same fault
  // gives 5 in element text and 3 in an attribute. CDATA sections and comments are not decoded, so
  // an unfinished reference there does no harm.
  struct Case {
    std::string text;
    int id;  // 0: parses
  } cases[] = {
      {"<r>&#65</r>", 5},           {"<r>&#x41 ;</r>", 5},        {"<r>&#6x;</r>", 5},
      {"<r>&#X41;</r>", 5},         {"<r>&#;</r>", 5},            {"<r>&#x;</r>", 5},
      {"<r>&#0;</r>", 5},           {"<r>&#xD800;</r>", 5},       {"<r>&#x110000;</r>", 5},
      {"<r>&#99999999999;</r>", 5}, {"<r a=\"&#65\"/>", 3},       {"<r a='x&#xFFFFFFFF;'/>", 3},
      {"<r a=&#65/>", 3},           {"<r>&#x10FFFF;&#1;</r>", 0}, {"<r><![CDATA[&#65]]><!-- &# --></r>", 0},
  };
  for (const auto& c : cases) {
    CVoXmlDoc doc;
    EXPECT_EQ(doc.Parse(c.text), c.id == 0) << c.text;
    EXPECT_EQ(doc.ErrorId(), c.id) << c.text << ": " << doc.ErrorDesc();
  }
  // The nodes before the failed text stay; the error is placed at the reference.
  CVoXmlDoc doc;
  EXPECT_FALSE(doc.Parse("<r>\n  <a>x</a>\n  <b>y &#12</b></r>"));
  EXPECT_EQ(doc.ErrorDesc(), "Error reading Element value.");
  EXPECT_EQ(doc.ErrorRow(), 2);
  // Two spaces, the three characters of <b>, the y and a space come before the ampersand: 2 + 3 +
  // 1 + 1 = 7.
  EXPECT_EQ(doc.ErrorCol(), 7);
  // The tree stays usable after a failed parse. The server list depends on this when it keeps the
  // entries read before an error.
  ASSERT_NE(doc.FirstChildElement(), nullptr);
  ASSERT_NE(doc.FirstChildElement()->FirstChildElement(), nullptr);
  EXPECT_EQ(doc.FirstChildElement()->FirstChildElement()->FirstChild()->Value(), "x");
}

TEST(SyncwrightVoXml, DeclarationWordsInAnyLetterCase) {
  // The second text changes the letter case of the target and the attribute names alone; the
  // values must come back as written.
  for (const char* text : {"<?xml version=\"1.0\" encoding=\"euc-kr\" standalone=\"yes\"?><r/>",
                           "<?XML Version=\"1.0\" ENCODING=\"euc-kr\" StandAlone=\"yes\"?><r/>"}) {
    CVoXmlDoc doc;
    ASSERT_TRUE(doc.Parse(text)) << text << ": " << doc.ErrorDesc();
    // AsDeclaration gives nullptr for other kinds of node, so this fails if <?XML were taken for
    // an unknown node, as <?app run?> is.
    const CVoXmlDeclaration* d = doc.FirstChild()->AsDeclaration();
    ASSERT_NE(d, nullptr) << text;
    EXPECT_EQ(d->Version(), "1.0");
    EXPECT_EQ(d->Encoding(), "euc-kr");
    EXPECT_EQ(d->Standalone(), "yes");
  }
}

TEST(SyncwrightVoXml, UnquotedValuesRunToSpaceSlashOrClose) {
  CVoXmlDoc doc;
  // Each end of an unquoted value occurs here: a space after n1, a slash after C, and > after z.
  // Spaces around the equals sign are allowed, entities are decoded as in quoted values, and e=
  // directly before the slash is an empty value rather than an error.
  ASSERT_TRUE(doc.Parse("<r><i name=n1 drive=C/><i a = x&amp;y b=z>t</i><i k='q' e=/></r>")) << doc.ErrorDesc();
  const CVoXmlElement* i = doc.FirstChildElement()->FirstChildElement();
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(*i->Attribute("name"), "n1");
  EXPECT_EQ(*i->Attribute("drive"), "C");
  i = i->NextSiblingElement();
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(*i->Attribute("a"), "x&y");
  EXPECT_EQ(*i->Attribute("b"), "z");
  EXPECT_EQ(i->FirstChild()->Value(), "t");
  i = i->NextSiblingElement();
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(*i->Attribute("k"), "q");
  EXPECT_EQ(*i->Attribute("e"), "");
}

TEST(SyncwrightVoXml, QuotedValuesKeepWhiteSpaceAsItStands) {
  CVoXmlDoc doc;
  // Attribute values are not condensed as element text is, and \r\n or a lone \r is not turned
  // into \n.
  ASSERT_TRUE(doc.Parse("<r a=\"x\r\ny\" b='\r\n\t z \n' c=\"p\rq\"/>"));
  const CVoXmlElement* r = doc.FirstChildElement();
  EXPECT_EQ(*r->Attribute("a"), "x\r\ny");
  EXPECT_EQ(*r->Attribute("b"), "\r\n\t z \n");
  EXPECT_EQ(*r->Attribute("c"), "p\rq");
}

TEST(SyncwrightVoXml, OpenCommentAtTheEndTakesTheRest) {
  CVoXmlDoc doc;
  // An open comment is accepted at the end of the text, unlike an open CDATA section, which fails
  // with 14.
  EXPECT_TRUE(doc.Parse("<a/><!-- rest of text"));
  EXPECT_FALSE(doc.Error());
  EXPECT_EQ(doc.LastChild()->Value(), " rest of text");
}

TEST(SyncwrightVoXml, PrintCloneVisitAndDocumentBelowANode) {
  CVoXmlDoc doc;
  ASSERT_TRUE(doc.Parse("<r k=\"a&amp;b\" q='say \"hi\"'><t>x</t><e/><![CDATA[<raw>]]></r>"));
  std::string printed = doc.ToString();
  // A value that contains a double quote is printed between single quotes, with the inner quotes
  // still written as entities. An element with just text stays on one line, other children are
  // indented by four spaces, and an empty line follows the CDATA section.
  EXPECT_EQ(printed,
            "<r k=\"a&amp;b\" q='say &quot;hi&quot;'>\n    <t>x</t>\n    <e />\n    <![CDATA[<raw>]]>\n\n</r>\n");
  // The copy is compared through its printed form, which covers names, attributes, order and
  // nesting at once.
  auto clone = doc.Clone();
  std::string again;
  clone->Print(again, 0);
  EXPECT_EQ(again, printed);

  // Both methods return true so that the walk goes on; the comma operator counts first and then
  // gives that value.
  struct Counter : CVoXmlVisitor {
    int elements = 0, texts = 0;
    bool VisitEnter(const CVoXmlElement&, const CVoXmlAttribute*) override { return ++elements, true; }
    bool Visit(const CVoXmlText&) override { return ++texts, true; }
  } v;
  doc.Accept(v);
  EXPECT_EQ(v.elements, 3);
  // The CDATA section is visited as a text too, so x and <raw> make two.
  EXPECT_EQ(v.texts, 2);

  // A document cannot be placed below another node. The call returns nullptr, and the error is
  // noted on the document that owns the element.
  EXPECT_EQ(doc.FirstChildElement()->AppendChild(new CVoXmlDoc()), nullptr);
  EXPECT_EQ(doc.ErrorId(), 15);
}

// ---------------------------------------------------------------- server list

const char* kServerList =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<config>\r\n"
    "  <server>\r\n"
    "    <entry name=\"본점\" computer_name=\"PC1\" type=\"L\" ip=\"10.0.0.1\" port=\"5432\" drive=\"C\"/>\r\n"
    "    <entry name=\"second\" port=\"x\" drive=\"d\"/>\r\n"
    "    <entry name=\"nodrive\"/>\r\n"
    "    <entry name=\"path\" drive=\"C:\\x\"/>\r\n"
    "    <entry name=\"two\" drive=\"CD\"/>\r\n"
    "    <entry name=\"digit\" drive=\"1\"/>\r\n"
    "  </server>\r\n"
    "  <Server><entry drive=\"E\"/></Server>\r\n"
    "  <server><other drive=\"F\"/></server>\r\n"
    "</config>\r\n"
    "<later><server><entry drive=\"G\"/></server></later>\r\n";

// Three entries qualify: drives C, d and F. An entry needs a drive of exactly one letter, which
// rules out the missing one, C:\x, CD and 1. It must stand in a lower-case server element below
// the first root element, which rules out E and G. The entry's own element name does not matter,
// so <other> counts.
TEST(SyncwrightServerList, EntriesWithOneDriveLetterInEveryEncoding) {
  testing_support::ScopedMachineRoot root;
  for (int enc : {CTextFileBase::ASCII, CTextFileBase::UNI16_BE, CTextFileBase::UNI16_LE, CTextFileBase::UTF_8}) {
    fs::path p = root.Folder("cfg") / ("ServerIP" + std::to_string(enc) + ".cfg");
    // All four files declare utf-8, whatever they are stored in, so the list must come out right
    // even where the declaration does not match the bytes.
    synctest::WriteFile(p, Encode(kServerList, enc));
    std::vector<ServerInfo> list;
    EXPECT_TRUE(LoadServerList(p, list)) << enc;
    ASSERT_EQ(list.size(), 3u) << enc;
    EXPECT_EQ(list[0].name, "본점");
    EXPECT_EQ(list[0].computer_name, "PC1");
    EXPECT_EQ(list[0].type, "L");
    EXPECT_EQ(list[0].ip, "10.0.0.1");
    EXPECT_EQ(list[0].port, 5432);
    EXPECT_EQ(list[0].drive, "C");
    // A port that is not a number becomes 0 and does not cost the entry its place.
    EXPECT_EQ(list[1].port, 0);
    // Drive letters are stored in upper case, so d becomes D.
    EXPECT_EQ(list[1].drive, "D");
    EXPECT_EQ(list[2].drive, "F");
  }
}

TEST(SyncwrightServerList, ReadFailureIsToldFromAnEmptyList) {
  testing_support::ScopedMachineRoot root;
  std::vector<ServerInfo> list;
  EXPECT_FALSE(LoadServerList(root.Path() / "missing.cfg", list));
  fs::path p = root.Folder("cfg") / "ServerIP.cfg";
  synctest::WriteFile(p, "<config><server><entry drive=\"C\"/></server>");  // cut short
  EXPECT_FALSE(LoadServerList(p, list));
  EXPECT_EQ(list.size(), 1u);  // what was read before the error is kept
  synctest::WriteFile(p, "<config></config>");
  // The list still holds the entry of the previous load here; a load has to empty it first, or the
  // check below would find one.
  EXPECT_TRUE(LoadServerList(p, list));
  EXPECT_TRUE(list.empty());
  // The flag starts as false, so a true afterwards shows that the parser set it.
  bool complete = false;
  EXPECT_TRUE(ParseServerList(list, "<c><server><a drive=\"C\"/><b drive=\"D\"/></server></c>", &complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ(list.size(), 2u);
}

TEST(SyncwrightServerList, UnquotedAttributesAreRead) {
  testing_support::ScopedMachineRoot root;
  fs::path p = root.Folder("cfg") / "ServerIP.cfg";
  // The unquoted drive=C/> is the risky entry: if the slash were read as part of the value, the
  // drive would have two characters and the entry would be dropped.
  synctest::WriteFile(p,
                      "<config>\r\n<server>\r\n"
                      "<i name=\"n0\" drive=\"E\"/>\r\n"
                      "<i name=n1 drive=C/>\r\n"
                      "<i name=n2 ip=10.0.0.2 port=5432 drive=d />\r\n"
                      "</server>\r\n</config>\r\n");
  std::vector<ServerInfo> list;
  EXPECT_TRUE(LoadServerList(p, list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].name, "n1");
  EXPECT_EQ(list[1].drive, "C");
  EXPECT_EQ(list[2].ip, "10.0.0.2");
  EXPECT_EQ(list[2].port, 5432);
  EXPECT_EQ(list[2].drive, "D");
}

}  // namespace

// The XML lists of event types, classes, alert states and component types
// handed to management clients.
#include <cstdarg>
#include <cstdio>

#include "evt_catalogue.h"

namespace {

// The XML class list leaves out the bare extension bit, the last class row.
constexpr int kListedClasses = EVT_NUM_CLASSES - 1;

// Appends to a bounded text; false once something did not fit whole.
class XmlOut {
public:
    XmlOut(char* buf, int buflen) : buf_(buf), len_(buflen), used_(0), ok_(buflen > 0) {}

    bool add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!ok_) return false;
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(buf_ + used_, static_cast<size_t>(len_ - used_), fmt, ap);
        va_end(ap);
        if (n < 0 || n >= len_ - used_) {
            ok_ = false;
            return false;
        }
        used_ += n;
        return true;
    }
    int room() const { return len_ - used_; }
    int used() const { return used_; }
    bool ok() const { return ok_; }

private:
    char* buf_;
    int len_;
    int used_;
    bool ok_;
};

constexpr const char* kXmlDecl = "<?xml version=\"1.0\"?>\n";
constexpr unsigned kXmlVersion = 1;

bool xml_leader(XmlOut& out, const char* list) {
    return out.add("%1$s<?Thalo %2$s?>\n<%2$s>\n<Version>%3$u</Version>\n", kXmlDecl, list,
                   kXmlVersion);
}

// The end of a list that may not fit: an empty text and 0, reported as a
// coding bug once the event library runs.
int xml_finish(XmlOut& out, char* buf, int buflen, const char* list, const char* func) {
    if (out.ok()) out.add("</%s>\n", list);
    if (out.ok()) return out.used();
    int room = out.room();
    if (buflen > 0) buf[0] = '\0';
    if (em_has_inited())
        qel_coding_bug(EVT_SEV_MINOR, qel_source_unit(__FILE__), __LINE__, "%s error:  buffer size %d is too small",
                       func, room);
    return 0;
}

}  // namespace

extern "C" {

int evt_get_evt_types_xml(char* buf, int buflen) {
    static const char list[] = "EventTypeList";
    XmlOut out(buf, buflen);
    xml_leader(out, list);
    for (int i = 0; i <= EVT_SANE_TYPE_MAX && out.ok(); i++) {
        const type_info_t& t = type_info_table[i];
        out.add("<EventType>\n  <EventID>%s</EventID>\n  <EventDesc>%s</EventDesc>\n"
                "  <EventKeycode>%u</EventKeycode>\n</EventType>\n",
                t.type_str, t.description, evt_type_to_keycode(t.type));
    }
    return xml_finish(out, buf, buflen, list, __func__);
}

int evt_get_classes_xml(char* buf, int buflen) {
    static const char list[] = "EventClassList";
    XmlOut out(buf, buflen);
    xml_leader(out, list);
    for (int i = 0; i < kListedClasses && out.ok(); i++)
        out.add("<EventClass>\n  <ClassID>%s</ClassID>\n  <ClassDesc>%s</ClassDesc>\n</EventClass>\n",
                classes[i].class_str, classes[i].description);
    return xml_finish(out, buf, buflen, list, __func__);
}

int evt_get_alert_states_xml(char* buf, int buflen) {
    static const char list[] = "AlertStateList";
    XmlOut out(buf, buflen);
    xml_leader(out, list);
    for (int i = ALERT_NEW; i <= ALERT_AUTOFIXED && out.ok(); i++)
        out.add("<AlertState>\n  <StateId>%s</StateId>\n  <StateDesc>%s</StateDesc>\n</AlertState>\n",
                alerts[i].state_str, alerts[i].description);
    return xml_finish(out, buf, buflen, list, __func__);
}

int evt_get_comp_types_xml(char* buf, int buflen) {
    QEL_ASSERT(buflen >= MIN_COMP_TYPES_XML_BUF_SIZE);
    XmlOut out(buf, buflen);
    xml_leader(out, "ComponentTypeList");
    for (int i = 0; i < COMP_LAST; i++)
        out.add("<ComponentType>\n  <ComponentID>%s</ComponentID>\n"
                "  <ComponentDesc>%s</ComponentDesc>\n</ComponentType>\n",
                components[i].type_str, component_type_xlat[i].long_desc);
    out.add("</ComponentTypeList>\n\n");
    // The minimum size holds the whole list; a shortfall means the tables grew.
    QEL_ASSERT(out.ok());
    return out.used();
}

}  // extern "C"

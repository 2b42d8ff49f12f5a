#ifndef CV_SDO_ATTRIBUTEDSETX_H
#define CV_SDO_ATTRIBUTEDSETX_H

#include "sdo/Context.h"
#include "util/Hashtable.h"
#include "util/TypeName.h"
#include "util/UiList.h"
#include "util/string.h"

// Key equality of the tables keyed by machine or cluster name. The hash is
// taken over the exact bytes of the name, so equality must be exact too: a
// looser comparison would find a name in one bucket and miss it in another.
template <class K>
struct keyNameEquals;

template <>
struct keyNameEquals<string> {
    bool operator()(const string& a, const string& b) const { return strcmpx(a.data(), b.data()) == 0; }
};

// A set of named objects, each paired with an attribute object the set makes
// for it: found by name through the table, walked in insertion order through
// the list. The table's entries own the associations, and every association
// holds one counted reference on its object and one on its attribute; the
// list only points at the objects.
//
// Object needs `Element* key()` (its name as an element the caller gives up)
// and `get_ref`/`rel_ref` with a label; Attribute is default-constructible
// with the same reference operations.
template <class Object, class Attribute>
class AttributedSetX : public Context {
public:
    using cursor_t = UiLink<Object>*;

    class AttributedAssociationX {
    public:
        explicit AttributedAssociationX(Object* o) : _object(o), _attribute(new Attribute()), _listPtr(nullptr) {
            takeReferences(madeLabel());
        }
        AttributedAssociationX(const AttributedAssociationX& other)
            : _object(other._object), _attribute(other._attribute), _listPtr(other._listPtr) {
            takeReferences(copiedLabel());
        }
        AttributedAssociationX& operator=(const AttributedAssociationX& other) {
            AttributedAssociationX held(other);   // references taken before ours go
            std::swap(_object, held._object);
            std::swap(_attribute, held._attribute);
            _listPtr = other._listPtr;
            return *this;
        }
        ~AttributedAssociationX() {
            _attribute->rel_ref(destroyedLabel());
            _object->rel_ref(destroyedLabel());
            _listPtr = nullptr;
        }

        Object* object() const { return _object; }
        Attribute* attribute() const { return _attribute; }
        cursor_t listPtr() const { return _listPtr; }

        static const char* madeLabel() {
            static const string label =
                "AttributedSetX<Object, Attribute>::AttributedAssociationX::AttributedAssociationX(Object*)" +
                withClause();
            return label.data();
        }
        static const char* copiedLabel() {
            static const string label =
                "AttributedSetX<Object, Attribute>::AttributedAssociationX::AttributedAssociationX(const "
                "AttributedSetX<Object, Attribute>::AttributedAssociationX&)" +
                withClause();
            return label.data();
        }
        static const char* destroyedLabel() {
            static const string label =
                "AttributedSetX<Object, Attribute>::AttributedAssociationX::~AttributedAssociationX()" +
                withClause();
            return label.data();
        }

    private:
        friend class AttributedSetX;

        void takeReferences(const char* label) {
            _attribute->get_ref(label);
            _object->get_ref(label);
        }
        static string withClause() {
            return string(" [with Object = ") + type_name_of<Object>() + ", Attribute = " +
                   type_name_of<Attribute>() + "]";
        }

        Object* _object;
        Attribute* _attribute;
        cursor_t _listPtr;
    };

    AttributedSetX() : _attrHash(47) {}
    ~AttributedSetX() override { clear(); }

    // Adds o with a new attribute and leaves cur on o's link: 1. When an
    // object of the same name is already there, cur is left on that object's
    // link and nothing changes: 0.
    int insert_last(Object& o, cursor_t& cur) {
        string key;
        getStrKey(o, key);
        AttributedAssociationX* stored;
        {
            AttributedAssociationX made(&o);
            growForOneMore();
            if (AttributedAssociationX* present = _attrHash.find(key)) {
                cur = present->_listPtr;
                return 0;
            }
            _attrHash.insert(key, made);
            // A new entry goes to the end of its bucket.
            stored = &_attrHash.find_bucket(key)->back()._value;
        }
        _attrUiList.insert_last(&o, cur);
        stored->_listPtr = cur;
        return 1;
    }

    // Leaves cur on the link of the object named like o; untouched when the
    // name is not in the set.
    void find(Object& o, cursor_t& cur) {
        if (AttributedAssociationX* a = lookup(o)) cur = a->_listPtr;
    }

    // The attribute of the object named like o, or null.
    Attribute* attribute(Object& o, cursor_t&) {
        AttributedAssociationX* a = lookup(o);
        return a ? a->_attribute : nullptr;
    }

    void reset(cursor_t& cur) { _attrUiList.reset(cur); }
    Object* next(cursor_t& cur) { return _attrUiList.next(cur); }
    int size() const { return _attrUiList.size(); }

    // Empties the set: the list's links first, then every entry, each giving
    // back its references on the attribute and the object.
    void clear() override {
        _attrUiList.destroy();
        _attrHash.clear();
    }

    static void getStrKey(Object& o, string& strKey) {
        Element* key = o.key();
        if (!key) {
            strKey = "";
            return;
        }
        key->to_string(strKey);
        key->deallocate();
    }

protected:
    AttributedAssociationX* lookup(Object& o) {
        string key;
        getStrKey(o, key);
        return _attrHash.find(key);
    }

    // The table grows exactly as its own insertion would, before the lookup.
    void growForOneMore() {
        if (_attrHash.size() + 1 >= _attrHash.compute_max_count())
            _attrHash.resize(next_prime(_attrHash.bucket_count() + 1));
    }

    Hashtable<string, AttributedAssociationX, hashfunction<string>, keyNameEquals<string>> _attrHash;
    UiList<Object> _attrUiList;
    int locate = 1;
};

#endif

#ifndef CV_UTIL_GENERICFUNCTOR_H
#define CV_UTIL_GENERICFUNCTOR_H

// Applies a member operation of Object to an object; handed to
// UiList::traverse to run the operation on every element.
template <class Object, class Result, class Function, class Arg1 = int, class Arg2 = int>
class GenericFunctor {
public:
    explicit GenericFunctor(Function fptr)
        : _fptr(fptr), _argv1(new Arg1[2]), _argv2(new Arg2[2]), _argv1_cur(0), _argv2_cur(0) {}
    GenericFunctor(const GenericFunctor&) = delete;
    GenericFunctor& operator=(const GenericFunctor&) = delete;
    ~GenericFunctor() {
        delete[] _argv1;
        delete[] _argv2;
    }

    Result operator()(Object* obj) { return (obj->*_fptr)(); }

private:
    Function _fptr;
    Arg1* _argv1;
    Arg2* _argv2;
    int _argv1_cur;
    int _argv2_cur;
};

#endif

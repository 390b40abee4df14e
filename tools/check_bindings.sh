#!/usr/bin/env bash
# Fails when a binding source outside python/support/py_compat.h names a
# CPython API that is private or newer than Python 3.7, the oldest
# interpreter the SDK serves; those go through the compatibility header.
# Fails too when a binding source raises a Python error other than through
# the support library's raise_ and set_ functions (velna_py.h): with the C
# API's setters or by throwing one of pybind11's exception classes.
set -euo pipefail
cd "$(dirname "$0")/.."

newer='PyObject_Vectorcall|PyObject_VectorcallMethod|PyObject_CallOneArg|PyObject_CallNoArgs'
newer+='|PyObject_CallMethodNoArgs|PyObject_CallMethodOneArg|PyVectorcall_[A-Za-z]+|vectorcallfunc'
newer+='|PY_VECTORCALL_ARGUMENTS_OFFSET|Py_TPFLAGS_HAVE_VECTORCALL|Py_TPFLAGS_METHOD_DESCRIPTOR'
newer+='|Py_TPFLAGS_DISALLOW_INSTANTIATION|Py_TPFLAGS_IMMUTABLETYPE|PyErr_Fetch|PyErr_Restore'
newer+='|PyErr_NormalizeException|PyErr_GetRaisedException|PyErr_SetRaisedException'
newer+='|PyErr_GetHandledException|PyErr_SetHandledException|PyInterpreterState_Get[A-Za-z]*'
newer+='|PyType_GetModule[A-Za-z]*|PyModule_AddType|PyType_FromModuleAndSpec|Py_IsFinalizing'
newer+='|Py_NewRef|Py_XNewRef|Py_Is(None|True|False)|PyLong_FromUnsignedNativeBytes'
newer+='|PyGC_(Enable|Disable|IsEnabled)|PyObject_GC_IsTracked|PyObject_GC_IsFinalized'
# Private names: an underscore, then Py, as the runtime spells them.
private='_Py[A-Za-z_]+'

found=$(grep -rnwE "($newer|$private)" --include='*.cpp' --include='*.h' \
  python tests/python 2>/dev/null | grep -v '^python/support/py_compat\.h:' || true)
if [ -n "$found" ]; then
  echo "CPython APIs that are private or newer than 3.7, outside python/support/py_compat.h:"
  echo "$found"
  exit 1
fi

setters='PyErr_SetString|PyErr_SetObject|PyErr_SetNone|PyErr_Format|PyErr_FormatV|PyErr_SetFromErrno[A-Za-z]*'
setters+='|PyErr_NoMemory|PyErr_BadArgument|PyErr_BadInternalCall'
found=$({
  grep -rnwE "($setters)" --include='*.cpp' --include='*.h' python |
    grep -vE '^python/support/(velna_py\.cpp|py_compat\.h):'
  grep -rnE 'throw (pyb|pybind11)::[a-z_]+_error\(' --include='*.cpp' --include='*.h' python
} 2>/dev/null || true)
if [ -n "$found" ]; then
  echo "Python errors raised other than through the support library's raise_ and set_ functions:"
  echo "$found"
  exit 1
fi

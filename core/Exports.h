#pragma once

// The exports of Exports.cpp are declared for the host in Qivara.h; this is what the file
// offers the tests besides them.
namespace qvrexports {

// Called inside the body of every export while set, where a failing allocation or thread
// start would throw; a test sets one that throws and sees each export answer its failure
// value. The host cannot reach it: the library exports nothing but the QVR_ functions.
using BodyProbe = void (*)();
void SetBodyProbe(BodyProbe probe);

}  // namespace qvrexports

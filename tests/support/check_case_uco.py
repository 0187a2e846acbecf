#!/usr/bin/env python3
"""Validates a CASE/UCO JSON-LD graph against the ontology files of a folder.

Usage: check_case_uco.py ONTOLOGY_DIR GRAPH.jsonld

Loads every *.ttl of the folder and the graph with rdflib, then checks what a
SHACL validator checks for the shapes the graph meets: every class and
property the graph names is defined by the ontologies; for every node, each
shape that targets one of its classes (or a superclass) holds for the
node's values: sh:datatype, sh:class, sh:nodeKind, sh:minCount, sh:maxCount,
sh:in and sh:pattern on simple paths, at the severity Violation (Warnings
and Infos are printed, not failed); and no UCO thing is a blank node.
Prints one line per problem; exit status 0 when there is none, 1 otherwise.
"""
import re
import sys
from pathlib import Path

from rdflib import BNode, Graph, Literal, Namespace, URIRef
from rdflib.collection import Collection
from rdflib.namespace import OWL, RDF, RDFS, XSD

SH = Namespace("http://www.w3.org/ns/shacl#")
CORE = Namespace("https://ontology.unifiedcyberontology.org/uco/core/")


def main():
    onto = Graph()
    for ttl in sorted(Path(sys.argv[1]).glob("*.ttl")):
        onto.parse(ttl, format="turtle")
    data = Graph()
    data.parse(sys.argv[2], format="json-ld")
    problems, notes = [], []

    classes = set(onto.subjects(RDF.type, OWL.Class)) | set(onto.subjects(RDF.type, RDFS.Class))
    props = set()
    for kind in (OWL.ObjectProperty, OWL.DatatypeProperty, RDF.Property, OWL.AnnotationProperty):
        props |= set(onto.subjects(RDF.type, kind))

    def supers(c):
        seen, todo = set(), [c]
        while todo:
            x = todo.pop()
            if x in seen:
                continue
            seen.add(x)
            todo += list(onto.objects(x, RDFS.subClassOf))
        return seen

    def types_of(node):
        out = set()
        for t in data.objects(node, RDF.type):
            out |= supers(t)
        return out

    if len(data) == 0:
        problems.append("the graph is empty")
    for s, p, o in data:
        if p == RDF.type:
            if o not in classes:
                problems.append(f"{s}: class {o} is not defined by the ontologies")
        elif p not in props:
            problems.append(f"{s}: property {p} is not defined by the ontologies")

    for node in set(data.subjects(RDF.type, None)):
        all_types = types_of(node)
        if CORE.UcoThing in all_types and isinstance(node, BNode):
            problems.append(f"a {next(data.objects(node, RDF.type))} is a blank node")
        for shape in set(onto.subjects(SH.targetClass, None)):
            if not set(onto.objects(shape, SH.targetClass)) & all_types:
                continue
            for prop in onto.objects(shape, SH.property):
                check(onto, data, node, prop, problems, notes, types_of)
        # Property shapes that target a class directly (sh:path at the top).
        for shape in set(onto.subjects(SH.path, None)):
            if set(onto.objects(shape, SH.targetClass)) & all_types:
                check(onto, data, node, shape, problems, notes, types_of)

    for n in notes:
        print("note:", n)
    for p in problems:
        print("FAIL:", p)
    print(f"{len(data)} triples, {len(problems)} problems")
    return 1 if problems else 0


def norm(term):
    """A plain literal and an xsd:string literal are one term in RDF 1.1."""
    if isinstance(term, Literal) and term.datatype is None and not term.language:
        return Literal(str(term), datatype=XSD.string)
    return term


def check(onto, data, node, prop, problems, notes, types_of):
    path = onto.value(prop, SH.path)
    if not isinstance(path, URIRef):
        return  # complex paths are not checked here
    severity = onto.value(prop, SH.severity) or SH.Violation
    out = problems if severity == SH.Violation else notes
    values = list(data.objects(node, path))
    where = f"{node} {path.split('/')[-1]}"
    mn, mx = onto.value(prop, SH.minCount), onto.value(prop, SH.maxCount)
    if mn is not None and len(values) < int(mn):
        out.append(f"{where}: {len(values)} values, at least {mn} needed")
    if mx is not None and len(values) > int(mx):
        out.append(f"{where}: {len(values)} values, at most {mx} allowed")
    dt = onto.value(prop, SH.datatype)
    cls = onto.value(prop, SH.cls if hasattr(SH, "cls") else SH["class"])
    kind = onto.value(prop, SH.nodeKind)
    allowed = onto.value(prop, SH["in"])
    pattern = onto.value(prop, SH.pattern)
    for v in values:
        if dt is not None:
            if not isinstance(v, Literal):
                out.append(f"{where}: {v} is not a literal of {dt}")
            elif (v.datatype or (RDF.langString if v.language else XSD.string)) != dt:
                out.append(f"{where}: {v!r} is not of datatype {dt}")
            elif dt == XSD.hexBinary and not re.fullmatch(r"([0-9A-Fa-f]{2})*", str(v)):
                out.append(f"{where}: {v!r} is not hexadecimal")
        if cls is not None and cls not in types_of(v):
            out.append(f"{where}: {v} is not a {cls}")
        if kind == SH.IRI and not isinstance(v, URIRef):
            out.append(f"{where}: {v} is not an IRI")
        if kind == SH.Literal and not isinstance(v, Literal):
            out.append(f"{where}: {v} is not a literal")
        if allowed is not None and norm(v) not in [norm(a) for a in Collection(onto, allowed)]:
            out.append(f"{where}: {v!r} is not one of the allowed values")
        if pattern is not None and not re.search(str(pattern), str(v)):
            out.append(f"{where}: {v!r} does not match {pattern}")


if __name__ == "__main__":
    sys.exit(main())

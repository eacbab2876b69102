/* Grammar of the query language: an LALR(1) parser with locations, pure
   (all its state lives in one call), building the query model through the
   compile context. Every node an action makes is kept by the context until
   the parse ends, so a syntax error frees whatever was left unattached. */

%require "3.8"
%define api.pure full
%define api.prefix {tvr_skiv_}
%define api.value.type {tvr::skiv::Expr*}
%define api.location.type {tvr::skiv::Location}
%define parse.error custom
%locations
%parse-param {tvr::skiv::Factory* factory}
%lex-param {tvr::skiv::Factory* factory}

%code requires {
#include "tvr/skiv/expr.h"
#include "tvr/skiv/factory.h"
}

%code provides {
int tvr_skiv_lex(TVR_SKIV_STYPE* value, TVR_SKIV_LTYPE* location, tvr::skiv::Factory* factory);
int tvr_skiv_error(const TVR_SKIV_LTYPE* location, tvr::skiv::Factory* factory, const char* message);
}

%code {
#include <string>

#include "tvr/skiv/kinds.h"

using namespace tvr::skiv;

// The stacks hold 200 entries and never grow.
#define YYINITDEPTH 200
#define YYMAXDEPTH 200

namespace {

template <class T>
T* keep(Factory* f, T* node) { return f->Keep(node); }

// Composite expressions go through here: a tree grown too tall is refused.
Expr* grow(Factory* f, Expr* node, const Location& where) { return f->Grow(node, where); }

Expr* binary(Factory* f, Expr* l, Expr* r, uint32_t op, const Location& where) {
  return grow(f, new BinaryExpr(l, r, op), where);
}

Expr* unary(Factory* f, Expr* e, uint32_t op, const Location& where) {
  return grow(f, new UnaryExpr(e, op), where);
}

}  // namespace
}

%token YYUNDEF 257
%token tvr_SKIV_CREATE 258
%token tvr_SKIV_UPDATE 259
%token tvr_SKIV_SPATIAL 260
%token tvr_SKIV_INDEX 261
%token tvr_SKIV_SELECT 262
%token tvr_SKIV_WHERE 263
%token tvr_SKIV_URI 264
%token tvr_SKIV_LITERAL 265
%token tvr_SKIV_INTEGER 266
%token tvr_SKIV_NUMBER 267
%token tvr_SKIV_BOOLEAN 268
%token tvr_SKIV_VARIABLE 269
%token tvr_SKIV_LIMIT 270
%token tvr_SKIV_GROUP 271
%token tvr_SKIV_OPTIONAL 272
%token tvr_SKIV_BY 273
%token tvr_SKIV_AS 274
%token tvr_SKIV_IF 275
%token tvr_SKIV_BETWEEN 276
%token tvr_SKIV_SUM 277
%token tvr_SKIV_FILTER 278
%token tvr_SKIV_WITH 279
%token tvr_SKIV_INSIDE 280
%token tvr_SKIV_NATIVE 281
%token tvr_SKIV_PREFIX 282
%token tvr_SKIV_PREFIX_ID 283
%token tvr_SKIV_NE 284 "!="
%token tvr_SKIV_EQ 285 "=="
%token tvr_SKIV_LE 286 "<="
%token tvr_SKIV_GE 287 ">="
%token tvr_SKIV_LT 288 "<"
%token tvr_SKIV_GT 289 ">"
%token tvr_SKIV_AND 290 "&&"
%token tvr_SKIV_OR 291 "||"
%token tvr_SKIV_ARROW 292 "=>"
%token tvr_SKIV_DOTDOT 293 ".."
%token tvr_SKIV_TUPLE 294

%left "||"
%left "&&"
%precedence CARRET 295
%left '|'
%left '&'
%left "==" "!="
%left "<" "<=" ">" ">="
%left '+' '-'
%left '*' '/' '%'
%precedence UMINUS 296 ADDRESS 297 TILDE 298 NOT 299

/* '^' has no precedence of its own: its conflicts resolve by shifting. */
%expect 28

%initial-action {
  @$.first_line = @$.first_column = @$.last_line = @$.last_column = 1;
}

%%

skiv
  : define_prefix_list skiv_action
  ;

skiv_action
  : select
  | create_spatial_index
  ;

define_prefix_list
  : %empty
  | define_prefix_list define_prefix
  ;

define_prefix
  : tvr_SKIV_PREFIX tvr_SKIV_PREFIX_ID tvr_SKIV_URI  { factory->AddPrefix($2, $3); $$ = $2; }
  ;

select
  : tvr_select expr_list where_group group_by limit {
      Select* s = factory->Query().get();
      if (s) {
        s->projection = $2 ? $2->AsTuple() : nullptr;
        s->groupBy = $4 ? $4->AsTuple() : nullptr;
        s->limit = $5;
      }
      $$ = s;
    }
  ;

create_spatial_index
  : tvr_SKIV_CREATE tvr_SKIV_SPATIAL tvr_SKIV_INDEX tvr_SKIV_URI point point {
      factory->SetAction(keep(factory, new CreateSpatialIndex($4, static_cast<Point*>($5), static_cast<Point*>($6), true)));
    }
  | tvr_SKIV_UPDATE tvr_SKIV_SPATIAL tvr_SKIV_INDEX tvr_SKIV_URI point point {
      factory->SetAction(keep(factory, new CreateSpatialIndex($4, static_cast<Point*>($5), static_cast<Point*>($6), false)));
    }
  ;

point
  : '(' tvr_SKIV_URI tvr_SKIV_URI tvr_SKIV_URI ')'  { $$ = keep(factory, new Point($2, $3, $4)); }
  ;

tvr_select
  : tvr_SKIV_SELECT  { $$ = factory->NewSelect(); }
  ;

where_group
  : tvr_SKIV_WHERE '{' where_rule '}'  { $$ = $3; }
  ;

spatial_rule
  : spatial_query tvr_SKIV_URI tvr_spatial_range "=>" tvr_SKIV_VARIABLE {
      $$ = keep(factory, new SpatialRule($2, $3, $5));
    }
  ;

tvr_spatial_range
  : tvr_SKIV_INSIDE '(' range_list ')'  { $$ = $3; }
  ;

range_list
  : range_atom             { $$ = keep(factory, Tuple::AppendOrCreate(nullptr, $1)); }
  | range_list range_atom  { $$ = keep(factory, Tuple::AppendOrCreate($1 ? $1->AsTuple() : nullptr, $2)); }
  ;

range_atom
  : expr ".." expr  { $$ = grow(factory, new RangeAtom($1, $3), @$); }
  | expr
  ;

spatial_query
  : tvr_SKIV_WITH tvr_SKIV_SPATIAL tvr_SKIV_INDEX
  ;

expr
  : atom
  | expr '+' expr       { $$ = binary(factory, $1, $3, '+', @$); }
  | expr '-' expr       { $$ = binary(factory, $1, $3, '-', @$); }
  | expr '/' expr       { $$ = binary(factory, $1, $3, '/', @$); }
  | expr '*' expr       { $$ = binary(factory, $1, $3, '*', @$); }
  | expr '%' expr       { $$ = binary(factory, $1, $3, '%', @$); }
  | '-' expr %prec UMINUS  { $$ = unary(factory, $2, '-', @$); }
  | '+' expr %prec UMINUS  { $$ = unary(factory, $2, '+', @$); }
  | expr '|' expr       { $$ = binary(factory, $1, $3, '|', @$); }
  | expr '&' expr       { $$ = binary(factory, $1, $3, '&', @$); }
  | expr '^' expr %prec CARRET  { $$ = binary(factory, $1, $3, '^', @$); }
  | '~' expr %prec TILDE   { $$ = unary(factory, $2, '~', @$); }
  | expr "!=" expr      { $$ = binary(factory, $1, $3, KIND_NE, @$); }
  | expr "==" expr      { $$ = binary(factory, $1, $3, KIND_EQ, @$); }
  | expr "<=" expr      { $$ = binary(factory, $1, $3, KIND_LE, @$); }
  | expr ">=" expr      { $$ = binary(factory, $3, $1, KIND_LE, @$); }
  | expr "<" expr       { $$ = binary(factory, $1, $3, KIND_LT, @$); }
  | expr ">" expr       { $$ = binary(factory, $3, $1, KIND_LT, @$); }
  | tvr_SKIV_NATIVE '(' expr_list ')' {
      NativeCall* call = dynamic_cast<NativeCall*>($1);
      $$ = call ? grow(factory, call->SetArguments($3), @$) : nullptr;
    }
  | tvr_SKIV_SUM '(' expr ')'  { $$ = grow(factory, new SumExpr($3), @$); }
  | tvr_SKIV_IF '(' expr ',' expr ',' expr ')'  { $$ = grow(factory, new IfExpr($3, $5, $7), @$); }
  | tvr_SKIV_BETWEEN '(' expr ',' expr ',' expr ')'  { $$ = grow(factory, new BetweenExpr($3, $5, $7), @$); }
  | '!' expr %prec NOT  { $$ = unary(factory, $2, '!', @$); }
  | expr "&&" expr      { $$ = binary(factory, $1, $3, KIND_AND, @$); }
  | expr "||" expr      { $$ = binary(factory, $1, $3, KIND_OR, @$); }
  | '(' expr_or_bind ')'  { $$ = $2; }
  ;

expr_or_bind
  : expr
  | expr tvr_SKIV_AS tvr_SKIV_VARIABLE  { $$ = grow(factory, new AsExpr($1, $3), @$); }
  ;

expr_list
  : expr            { $$ = factory->TupleAppend(nullptr, $1); }
  | expr_list expr  { $$ = factory->TupleAppend($1, $2); }
  ;

where_rule
  : where_spec
  | where_rule where_spec  { $$ = $2; }
  ;

where_spec
  : triple_spec
  | tvr_SKIV_FILTER expr  { $$ = factory->AddFilter($2); }
  ;

triple
  : atom atom atom  { $$ = factory->NewTriple($1, $2, $3); }
  ;

triple_spec
  : triple '.'  { $$ = factory->AddPattern($1); }
  | triple      { $$ = factory->AddPattern($1); }
  | tvr_SKIV_OPTIONAL '{' triple '}' {
      static_cast<TriplePattern*>($3)->optional = 1;
      $$ = factory->AddPattern($3);
    }
  | spatial_rule '.'  { $$ = factory->AddPattern($1); }
  ;

number
  : tvr_SKIV_NUMBER
  | tvr_SKIV_INTEGER
  ;

atom
  : number
  | tvr_SKIV_LITERAL
  | tvr_SKIV_URI
  | tvr_SKIV_VARIABLE
  | tvr_SKIV_BOOLEAN
  ;

/* A LIMIT needs its count: a bare LIMIT is a syntax error. */
limit
  : %empty  { $$ = nullptr; }
  | tvr_SKIV_LIMIT tvr_SKIV_INTEGER  { $$ = $2; }
  ;

group_by
  : %empty  { $$ = nullptr; }
  | tvr_SKIV_GROUP tvr_SKIV_BY expr_list  { $$ = $3; }
  ;

%%

static constexpr bool same(int token, uint32_t kind) { return static_cast<uint32_t>(token) == kind; }
static_assert(same(tvr_SKIV_CREATE, KIND_CREATE) && same(tvr_SKIV_SELECT, KIND_SELECT));
static_assert(same(tvr_SKIV_URI, KIND_URI) && same(tvr_SKIV_LITERAL, KIND_LITERAL));
static_assert(same(tvr_SKIV_INTEGER, KIND_INTEGER) && same(tvr_SKIV_NUMBER, KIND_NUMBER));
static_assert(same(tvr_SKIV_BOOLEAN, KIND_BOOLEAN) && same(tvr_SKIV_VARIABLE, KIND_VARIABLE));
static_assert(same(tvr_SKIV_SUM, KIND_SUM) && same(tvr_SKIV_NATIVE, KIND_NATIVE));
static_assert(same(tvr_SKIV_PREFIX, KIND_PREFIX) && same(tvr_SKIV_PREFIX_ID, KIND_PREFIX_ID));
static_assert(same(tvr_SKIV_NE, KIND_NE) && same(tvr_SKIV_OR, KIND_OR) && same(tvr_SKIV_DOTDOT, KIND_DOTDOT));
static_assert(same(tvr_SKIV_TUPLE, KIND_TUPLE));
static_assert(TVR_SKIV_UNDEF == 257);

// Names as messages print them: the end of input is "$end", an unknown
// token "$undefined", and operator names lose their double quotes.
static std::string symbol_name(yysymbol_kind_t symbol) {
  if (symbol == YYSYMBOL_YYEOF) return "$end";
  if (symbol == YYSYMBOL_YYUNDEF) return "$undefined";
  std::string name = yysymbol_name(symbol);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

static int yyreport_syntax_error(const yypcontext_t* ctx, tvr::skiv::Factory* factory) {
  // At most four expected tokens are named; with more, none are.
  enum { EXPECTED_MAX = 4 };
  yysymbol_kind_t expected[EXPECTED_MAX];
  int n = yypcontext_expected_tokens(ctx, expected, EXPECTED_MAX);
  if (n < 0) n = 0;
  std::string message = "syntax error";
  yysymbol_kind_t token = yypcontext_token(ctx);
  if (token != YYSYMBOL_YYEMPTY) {
    message += ", unexpected " + symbol_name(token);
    for (int i = 0; i < n; ++i) message += (i == 0 ? ", expecting " : " or ") + symbol_name(expected[i]);
  }
  tvr_skiv_error(yypcontext_location(ctx), factory, message.c_str());
  return 0;
}

int tvr_skiv_error(const TVR_SKIV_LTYPE* location, tvr::skiv::Factory* factory, const char* message) {
  factory->SyntaxError(location, message);
  return 0;
}
